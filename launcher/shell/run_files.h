#pragma once

#include <windows.h>

#include <string>

// The files of one game run (its abort report): a second run given the same name while
// the first still holds the file takes a numbered name instead of emptying it.

// `path` for 1; for a greater number the file name with "-<number>" before its first
// dot ("game-1.log.abort.txt" 2: "game-1-2.log.abort.txt", the report of "game-1-2.log").
std::wstring NumberedRunFilePath(const std::wstring& path, unsigned number);

// Creates (or empties) the file at `path` while no other program holds it for writing,
// and holds it for appending, shared for reading and writing: the run can open it again
// (AppendToRunFile) while it holds it. While another program holds that file, the first
// numbered name (up to -100) that none holds is taken, and `path` becomes it.
// INVALID_HANDLE_VALUE when the file cannot be created, with the reason as the last error.
HANDLE CreateRunFile(std::wstring& path);

// The existing file at `path` opened once more for appending (each write goes to its
// end), beside the handle that holds it; INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE AppendToRunFile(const std::wstring& path);
