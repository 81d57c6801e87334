// The out-of-line destructor is the class's key function, so its vtable is
// emitted once, in the foundation library.
#include "foundation/critical_section.h"

CCriticalSection::~CCriticalSection() = default;
