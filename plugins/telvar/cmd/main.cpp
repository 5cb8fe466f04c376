/*
 * Hands the command line to PluginMain and returns its exit status.
 */
#include "plugins/telvar/plugin_main.h"

int main(int argc, char** argv) { return telvar::PluginMain(argc, argv); }
