/* Talvo: exact-diagonalisation engine for quantum many-body lattice models.
 * The plain C interface: requests and answers travel as JSON text. Every
 * answer string is owned by the caller and must be given back to
 * talvo_string_free. */
#ifndef TALVO_TALVO_H
#define TALVO_TALVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define TALVO_EXPORT __declspec(dllexport)
#else
#define TALVO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Releases an answer string returned by the engine; a null pointer is ignored. */
TALVO_EXPORT void talvo_string_free(char* text);

/* ---- Host coefficients of driven evolution -------------------------------
 * Writes the n complex coefficients of a driven model at time t into out as
 * (real, imaginary) pairs, coefficient k at out[2k] and out[2k + 1], in the
 * model's component order. Every double of out holds a quiet NaN on entry,
 * so a value left unwritten is refused. user_data is the pointer the host
 * passed to the export, handed back unchanged. Returns 0 on success; any
 * other status is an error. */
typedef int32_t (*talvo_drive_callback)(void* user_data, double* out, size_t n, double t);

/* ---- Host callbacks of callback-defined user bases ----------------------
 * Two conventions: states travel as 32-bit or as 64-bit unsigned integers.
 * Argument arrays are passed as the address of their first element without a
 * length; an empty array is a non-null address that must not be read. */

/* In/out record of one operator call (24 bytes in both conventions). On entry
 * the engine sets re = 1.0, im = 0.0 and state = the input state; the callback
 * writes the image state and the matrix element. An element of modulus at
 * most 2^-52 means the letter annihilates the state. */
typedef struct talvo_user_operator_result_32 {
  double re;
  double im;
  uint32_t state;
  uint32_t padding_; /* never read */
} talvo_user_operator_result_32;

typedef struct talvo_user_operator_result_64 {
  double re;
  double im;
  uint64_t state;
} talvo_user_operator_result_64;

/* Applies the letter `symbol` at `site` of an `n_sites`-site state; returns 0
 * on success, any other status is an error. */
typedef int32_t (*talvo_user_operator_callback_32)(talvo_user_operator_result_32* io, char symbol,
                                                   int32_t site, int32_t n_sites,
                                                   const uint32_t* operator_arguments);
typedef int32_t (*talvo_user_operator_callback_64)(talvo_user_operator_result_64* io, char symbol,
                                                   int32_t site, int32_t n_sites,
                                                   const uint64_t* operator_arguments);

/* Next candidate state of a state segment, after `step` steps. */
typedef uint32_t (*talvo_next_state_callback_32)(uint32_t state, uint32_t step, uint64_t n_sites,
                                                 const uint32_t* next_state_arguments);
typedef uint64_t (*talvo_next_state_callback_64)(uint64_t state, uint64_t step, uint64_t n_sites,
                                                 const uint64_t* next_state_arguments);

/* Nonzero keeps a candidate state. */
typedef int32_t (*talvo_pre_check_callback_32)(uint32_t state, int32_t n_sites,
                                               const uint32_t* pre_check_arguments);
typedef int64_t (*talvo_pre_check_callback_64)(uint64_t state, uint64_t n_sites,
                                               const uint64_t* pre_check_arguments);

/* Image of a state under one symmetry generator. `*phase` is 1 on entry; the
 * callback may set it to the image's phase, 1 or -1; any other value is an
 * error. */
typedef uint32_t (*talvo_user_symmetry_callback_32)(uint32_t state, int32_t n_sites, int8_t* phase,
                                                    const uint32_t* arguments);
typedef uint64_t (*talvo_user_symmetry_callback_64)(uint64_t state, int32_t n_sites, int8_t* phase,
                                                    const uint64_t* arguments);

/* ---- Exports ------------------------------------------------------------
 * Each JSON export takes a NUL-terminated UTF-8 request and returns a newly
 * allocated NUL-terminated JSON answer, never null:
 * {"status":"ok","result":...} or {"status":"error","error":"..."}. */

/* One-shot solve of a basis, terms, a storage format and solver settings. */
TALVO_EXPORT char* talvo_run_json(const char* request);

/* A command; its "operation" key selects one of the 57 operations. */
TALVO_EXPORT char* talvo_command_json(const char* request);

/* Time evolution of a registered model whose component coefficients the
 * drive callback supplies; user_data is handed back to it unread. */
TALVO_EXPORT char* talvo_evolve_model_with_drive_json(const char* request, talvo_drive_callback drive,
                                                      void* user_data);

/* Registration of a callback-defined basis; next_state and pre_check may be
 * null, symmetries only when symmetry_count is 0. */
TALVO_EXPORT char* talvo_register_user_basis_32_json(const char* request, talvo_user_operator_callback_32 op,
                                                     talvo_next_state_callback_32 next_state,
                                                     talvo_pre_check_callback_32 pre_check,
                                                     const talvo_user_symmetry_callback_32* symmetries,
                                                     size_t symmetry_count);
TALVO_EXPORT char* talvo_register_user_basis_64_json(const char* request, talvo_user_operator_callback_64 op,
                                                     talvo_next_state_callback_64 next_state,
                                                     talvo_pre_check_callback_64 pre_check,
                                                     const talvo_user_symmetry_callback_64* symmetries,
                                                     size_t symmetry_count);

#ifdef __cplusplus
}
#endif

#endif
