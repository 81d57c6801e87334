// What nearly every test program reads first: GoogleTest and the standard
// headers the tests use most, precompiled once a tree (QV_TEST_PCH_FILE in
// cmake/Quorvan.cmake) and read by every test program in their place. A
// test file still includes what it uses itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
