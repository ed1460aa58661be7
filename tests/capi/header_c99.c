/* The public header compiles as strict C99. */
#include "talvo/talvo.h"

static int32_t drive(void* user_data, double* out, size_t n, double t) {
  (void)user_data;
  (void)out;
  (void)n;
  (void)t;
  return 0;
}

int main(void) {
  /* These initialisations check the declared signatures at compile time, and taking the addresses
     makes the link need the three exports as well. */
  talvo_drive_callback callback = drive;
  char* (*exports[])(const char*) = {talvo_run_json, talvo_command_json};
  void (*release)(char*) = talvo_string_free;
  return callback == 0 || exports[0] == 0 || release == 0;
}
