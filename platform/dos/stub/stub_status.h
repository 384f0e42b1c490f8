/*
 * Exit statuses of the real-mode stub (platform/dos/stub/stub.asm), one per
 * kind of failure, so that a batch file, a test or a loader outside DOS can
 * tell them apart. Each comes with one line on standard error. The values
 * lie high, clear of the statuses the 32-bit programs themselves return.
 * stub.asm repeats them: change both together.
 */
#ifndef QBX_DOS_STUB_STATUS_H
#define QBX_DOS_STUB_STATUS_H

#define QBX_STUB_NO_DPMI        240 /* no DPMI host answers INT 2Fh 1687h */
#define QBX_STUB_LOADER_CUT     241 /* the file ends inside the stub itself */
#define QBX_STUB_DOS_VERSION    242 /* DOS older than 3.0: no own file name */
#define QBX_STUB_OWN_FILE       243 /* own file name not found, or not opened */
#define QBX_STUB_READ_ERROR     244 /* DOS refused a seek or read of the file */
#define QBX_STUB_BAD_MZ         245 /* the file's MZ header is not the stub's */
#define QBX_STUB_BAD_HEADER     246 /* the image header is damaged */
#define QBX_STUB_TRUNCATED      247 /* the image is missing or cut short */
#define QBX_STUB_CRC            248 /* the image's CRC-32 does not match */
#define QBX_STUB_NOT_32BIT      249 /* the host runs 16-bit clients only */
#define QBX_STUB_DOS_MEMORY     250 /* no conventional memory for the host */
#define QBX_STUB_ENTER_PM       251 /* the host refused the switch */
#define QBX_STUB_DPMI_MEMORY    252 /* no DPMI memory for the image */
#define QBX_STUB_DESCRIPTORS    253 /* no descriptors, or the host refused them */

#endif /* QBX_DOS_STUB_STATUS_H */
