// The fuzzing process's scratch directory, made by LLVMFuzzerInitialize
// (common/host_stubs.cpp) and removed at exit. It lies on a memory file
// system where there is one (/dev/shm): targets write, sync and read files
// for every input, which on a disk costs more than the input itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The path of name inside the scratch directory.
std::string FUZZ_ScratchPath(const char *name);
// Replaces the file at path with the bytes, aborting when it cannot: the
// target would otherwise read an earlier input's file. Plain system calls,
// no stream buffer to allocate for every input.
void FUZZ_WriteFile(const std::string &path, const uint8_t *data, size_t size);
