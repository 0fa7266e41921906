#pragma once
// The host process's arguments as C texts, for callers that hand them to CommandLineParser.
//
// The caller gives its array and the room it has; no more entries than that are ever written,
// so a host started with more arguments cannot overrun the caller's array: the arguments past
// the room are left out (the program path and the first options are kept). Any thread may call.

namespace kps {

// argc := the number of entries written, at most capacity; argv[i] := a new character array
// (new[]) holding a copy of argument i, program path first; the caller releases each with
// delete[] (utilFreeProcessArguments). *truncated, when given, := the host had more arguments
// than capacity. A null argv or a capacity below 1 writes nothing and sets argc to 0.
void utilGetProcessArguments(int& argc, char** argv, int capacity, bool* truncated = nullptr);

// Releases the argc texts that utilGetProcessArguments wrote and sets them to null.
void utilFreeProcessArguments(int argc, char** argv);

}  // namespace kps
