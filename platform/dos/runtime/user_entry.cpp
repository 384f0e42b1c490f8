// The DOS entry of a user program: its main is qbx_user_main, as on the
// virtual board, where the board program calls it.
extern "C" int qbx_user_main(int argc, char** argv);

int main(int argc, char** argv) { return qbx_user_main(argc, argv); }
