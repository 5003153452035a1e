#pragma once
// The application's start-up: the managers, the icon, the host's plugins, the
// command table and the configuration, then the event loop.
namespace plovrin {
int run(int argc, char** argv);
}
