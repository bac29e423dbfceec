#pragma once
/* The current task's port: the handle through which the framework asks the kernel about its own
 * process. On Linux the port is the process identifier, which names the process's entries under
 * /proc ("/proc/<port>/status" holds its memory figures).
 *
 * A plain C function, exported unmangled from libSonaric so that any language (and dlsym) can reach
 * it. It never fails.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) uint32_t get_current_task_port(void);

#ifdef __cplusplus
}
#endif
