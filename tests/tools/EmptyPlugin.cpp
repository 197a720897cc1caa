// A plug-in that registers nothing: every component is missing from the factories.
extern "C" void InitializePlugin() {}
