/*
 * Names a named-file upload (type 21) may take on the boot drive.
 *
 * DOS has no long names: a name it would cut to 8.3, fold or refuse is
 * refused here, before anything is written, so that a file is never stored
 * under a name other than the one the host asked for (a cut name could
 * even land on one of the boot loader's own files). The host is told with
 * the bad-name bit.
 */
#ifndef QBX_BOOT_DOS_NAME_H
#define QBX_BOOT_DOS_NAME_H

/* `name`: a name field of QBX_NAME_SIZE bytes (read no further than its
 * NUL or its end).
 * True for a relative DOS path of one or more 8.3 names separated by "\"
 * or "/": no drive, no leading separator, no "." or "..", no device name,
 * only the characters DOS allows in a name. */
bool qbx_dos_name_valid(const char* name);

/* True for the names the boot loader keeps its own bookkeeping under (the
 * temporary file, the commit record and the old boot loader's second name),
 * in any case. */
bool qbx_reserved_name(const char* name);

/* The same DOS name, letters compared without regard to case. */
bool qbx_same_name(const char* a, const char* b);

#endif /* QBX_BOOT_DOS_NAME_H */
