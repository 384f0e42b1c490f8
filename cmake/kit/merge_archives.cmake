# Joins static archives into one (cmake -P, with AR, OUT and LIBS, the
# archives each followed by '|'): the installed library is one archive, so that a program's link
# needs no order of its modules.
string(REPLACE "|" ";" LIBS "${LIBS}")
set(script "CREATE ${OUT}\n")
foreach(lib ${LIBS})
  string(APPEND script "ADDLIB ${lib}\n")
endforeach()
string(APPEND script "SAVE\nEND\n")
file(WRITE ${OUT}.mri "${script}")
file(REMOVE ${OUT})
execute_process(COMMAND ${AR} -M INPUT_FILE ${OUT}.mri RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot join the archives into ${OUT}")
endif()
