// A fixture of the DOS build's image check: a weak symbol nobody defines
// links as address 0, the image header, and must be refused.
extern "C" __attribute__((weak)) int qbx_nowhere(void);

int main(void) { return qbx_nowhere ? qbx_nowhere() : 0; }
