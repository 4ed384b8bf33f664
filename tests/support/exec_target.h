// How tests start the programs they run.
//
// In a cross build the tests themselves run under an emulator (CMake's
// CROSSCOMPILING_EMULATOR, such as qemu-aarch64), and so must every program
// built for the target that they start: without binfmt support the kernel
// cannot run the target's binaries. Programs of the machine the tests run on
// (a launcher such as setpriv) are started as they are.
//
// ECAT_TEST_PROGRAM, when set, names another build of ecat-companion to run
// in place of the one built beside the tests (the board build, say); it is
// started under the same name, so that what it prints is unchanged.
#pragma once

#include <string>
#include <vector>

// Turns the command line {program, args...} and its environment ("NAME=value"
// entries) into what execve is to be given, and returns the file to execute.
// Under a qemu emulator the loader's variables (LD_PRELOAD, LD_LIBRARY_PATH)
// go to the emulated program alone. It allocates: call it before fork.
std::string prepare_exec(std::vector<std::string>& argv, std::vector<std::string>& env);

// The words that start `program` from another launcher's command line, such
// as the program that setpriv runs: the emulator's first when it needs one.
std::vector<std::string> target_command(const std::string& program);

// What a program wrote on standard error, less the line that a qemu emulator
// adds of its own when a signal ends the program ("qemu: uncaught target
// signal ..."). Unchanged in a native build.
std::string program_stderr(const std::string& err);
