#pragma once
// The IDN server prints its own lines to standard output (errors bold red,
// warnings bold yellow). Tests swap the writer to read what was printed.

#include <functional>
#include <string_view>

// Writes text exactly as given (no newline added), then flushes.
void idnConsoleWrite(std::string_view text);

// printf-style line to the console writer.
void idnConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the console writer; an empty function restores standard output.
// Returns the previous writer.
using IdnConsoleWriter = std::function<void(std::string_view)>;
IdnConsoleWriter setIdnConsoleWriter(IdnConsoleWriter writer);
