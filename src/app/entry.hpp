#pragma once
// The process entry shared by the daemon, the command-line client and the
// sandbox launcher.
#include <string>
#include <vector>

#include <variant>

#include "cli/commands.hpp"
#include "core/identity.hpp"

namespace zezozuzizovu {

// The command tree's parse of `args` (program path first), or for the
// launcher identity the bare grammar's when the tree refuses the line as
// not being a subcommand line. A refusal the parser reports, and help or
// version, are thrown as cli::ParseError; a conversion failure as base::Error.
std::variant<Cli, Bare> parse_command_line(const ProgramIdentity& identity, const std::vector<std::string>& args);

// Decides what this process is and runs it. Throws base::Error; on a
// refused command line, help or version it ends the process itself.
void run_program(const ProgramIdentity& identity, const std::vector<std::string>& args);

// Builds the identity from the program path (the launcher identity when
// `launcher`, else the plain one) and runs the program.
void program_main(const std::vector<std::string>& args, bool launcher);

// main(): SIGPIPE ignored, the program run, an error reported; the exit status.
int process_main(int argc, char** argv, bool launcher);

}  // namespace zezozuzizovu
