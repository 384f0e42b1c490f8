// A fixture of the DOS build's image check: linked with the host's libgcc,
// from which it takes a helper, and must be refused.
extern "C" int __popcountsi2(unsigned v);

int main(int argc, char**) { return __popcountsi2((unsigned)argc); }
