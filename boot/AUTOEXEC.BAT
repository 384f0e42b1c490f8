@ECHO OFF
REM AUTOEXEC.BAT of the board. Adjust the DPMI host's path to where it lies.
C:\DPMI\DPMIHOST.EXE
C:
CD \
REM A power cut while the boot loader replaced itself can leave the old
REM copy under its second name only: it goes back under the name DOS starts,
REM and then finishes the replacement itself.
IF NOT EXIST _QBXBOOT.EXE IF EXIST _QBXBOOT.OLD REN _QBXBOOT.OLD _QBXBOOT.EXE
_QBXBOOT.EXE
