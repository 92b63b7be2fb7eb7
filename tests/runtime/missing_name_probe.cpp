// Links the name table of an extension whose functions exist nowhere.
#include "runtime/runtime.h"

int main() { return wagerinRuntimeNameTable[0].name != nullptr ? 0 : 1; }
