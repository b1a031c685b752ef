// A module that loads but has no DllGetClassObject.
extern "C" __attribute__((visibility("default"))) int notAnEntryPoint() { return 0; }
