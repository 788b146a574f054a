// A GTK module that does nothing: the served-user test publishes it as a
// user's program may, and looks for it in the processes' maps.
extern "C" void gtk_module_init(int*, char***) {}
