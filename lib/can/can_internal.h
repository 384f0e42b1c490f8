/* What the CAN driver's files share: the module's error printer and the
 * checks every public operation starts with. */
#ifndef QBX_LIB_CAN_INTERNAL_H
#define QBX_LIB_CAN_INTERNAL_H

#include <stdarg.h>
#include <stdio.h>

#include "can_regs.h"

/* `state` as the handler records it: 3 once the controller went bus-off. */
#define CAN_STATE_BUS_OFF 3

static inline void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

#define CAN_NULL_CHECK(bus, name, ret)           \
  do {                                           \
    if ((bus) == NULL) {                         \
      err_print("%s: CAN bus is null.\n", name); \
      return ret;                                \
    }                                            \
  } while (0)

#define CAN_IN_USE_CHECK(bus, name, ret)                 \
  do {                                                   \
    CAN_NULL_CHECK(bus, name, ret);                      \
    if ((bus)->in_use != 1) {                            \
      err_print("%s: CAN bus is not in use.\n", name);   \
      return ret;                                        \
    }                                                    \
  } while (0)

#endif
