# The image check of a linked DOS program (cmake -P, with ELF, MAP, NM and
# WORKDIR, where the link ran):
#   - no symbol is left undefined (strong or weak): the image has no loader
#     that could resolve one, and a weak one would be address 0, the header;
#   - nothing of a host library is in the link: every input file the linker
#     map names is one of the build's own objects and archives, none from the
#     host's C or C++ library, libgcc or the compiler's start files;
#   - no symbol of the host's C library's internals is defined.
# KIT, when given, is the folder of the installed kit's own library and
# objects, which may lie anywhere (also under /usr).
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${ELF}")
endif()
set(problems "")
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line ${lines})
  if(line MATCHES "^ +[Uwv] (.+)$")
    list(APPEND problems "undefined symbol ${CMAKE_MATCH_1}")
  elseif(line MATCHES " [A-Za-z] (__libc_[A-Za-z_]*|_IO_[A-Za-z_]*|__stack_chk_fail|__gxx_personality_v0|_Unwind_[A-Za-z_]*|__cxa_throw|__cxa_begin_catch|_dl_[A-Za-z_]*|__tls_get_addr|__errno_location)$")
    list(APPEND problems "symbol of a host library: ${CMAKE_MATCH_1}")
  endif()
endforeach()

# A weak reference that nothing defines is resolved to 0 by the link and
# leaves no trace in the image's symbols: it is found in the inputs instead
# (objects, and the archive members the map says were taken), against the
# symbols the image defines.
set(defined "")
string(REPLACE "\n" ";" lines "${symbols}")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    list(APPEND defined "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(READ ${MAP} map)
string(REGEX MATCHALL "[^ \n()]+\\.a\\([^)\n]+\\)" members "${map}")
string(REGEX MATCHALL "LOAD [^\n]+" loads "${map}")
foreach(load ${loads})
  string(REGEX REPLACE "^LOAD " "" input "${load}")
  if(NOT IS_ABSOLUTE "${input}")
    set(input "${WORKDIR}/${input}")
  endif()
  if(NOT EXISTS "${input}")
    continue()
  endif()
  execute_process(COMMAND ${NM} -A ${input} OUTPUT_VARIABLE refs ERROR_QUIET)
  string(REPLACE "\n" ";" ref_lines "${refs}")
  foreach(ref ${ref_lines})
    # "file: w name" or "archive:member: w name"
    if(ref MATCHES "^(.+): +[wv] (.+)$")
      set(where "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      if(where MATCHES "^(.+\\.a):([^:]+)$")
        get_filename_component(archive_name "${CMAKE_MATCH_1}" NAME)
        set(member "${CMAKE_MATCH_2}")
        set(taken FALSE)
        foreach(m ${members})
          if(m MATCHES "${archive_name}\\(${member}\\)$")
            set(taken TRUE)
          endif()
        endforeach()
        if(NOT taken)
          continue()
        endif()
      endif()
      list(FIND defined "${name}" at)
      if(at EQUAL -1)
        list(APPEND problems "weak symbol resolved to 0 (the image header): ${name}")
      endif()
    endif()
  endforeach()
endforeach()

string(REPLACE "\n" ";" lines "${map}")
foreach(line ${lines})
  # "LOAD file" lines name every input; archive members appear as
  # "archive(member)" in the memory map.
  if(KIT)
    string(REPLACE "${KIT}/" "<kit>/" line "${line}")
  endif()
  if(line MATCHES "^LOAD (.+)$")
    set(input ${CMAKE_MATCH_1})
    if(input MATCHES "^<kit>/")
      continue()
    endif()
    if(input MATCHES "(^/usr/|^/lib|libc\\.|libc_|libstdc\\+\\+|libsupc\\+\\+|libgcc|libm\\.|crt[0-9a-z]*\\.o)")
      list(APPEND problems "host library in the link: ${input}")
    endif()
  elseif(line MATCHES "(/usr/lib[^ ]*|libstdc\\+\\+[^ ]*|libgcc[^ ]*\\.a|libc\\.a)")
    list(APPEND problems "host library in the memory map: ${CMAKE_MATCH_1}")
  endif()
endforeach()

list(REMOVE_DUPLICATES problems)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${ELF}:\n  ${text}")
endif()
message(STATUS "${ELF}: no undefined symbols, nothing of a host library")
