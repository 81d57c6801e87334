// The standard headers the libraries use most, precompiled once a tree
// where the libraries compile in batches (QV_LIBRARY_PCH_FILE in
// cmake/Quorvan.cmake) and read by every batch in their place. A source
// still includes what it uses itself: the package's build compiles each one
// on its own, without this file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
