#include <cstdlib>

#include "talvo/talvo.h"

extern "C" TALVO_EXPORT void talvo_string_free(char* text) { std::free(text); }
