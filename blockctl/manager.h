// The controller's start-up and commands.
#pragma once

namespace blockctl {

// Runs the program and returns its exit status.
int run(int argc, char** argv);

}  // namespace blockctl
