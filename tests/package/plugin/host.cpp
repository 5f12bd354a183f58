// The program that runs the shared object's code.
int plugin_run();

int main() { return plugin_run(); }
