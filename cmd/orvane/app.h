// The command-line application: the application record, its three commands
// and their flags, and the report of a failed command.
#pragma once

namespace orvane::cmd {

// Runs the application with the process arguments and returns the exit
// status: 0 on success (or help), 1 after printing "orvane: <error>" with no
// line end on standard error.
int RunApp(int argc, char** argv);

}  // namespace orvane::cmd
