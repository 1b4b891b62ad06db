/*
 * zelsnap: change tracking. The tracking-bitmap device with its header and
 * tracker table, the trackers (hookups that mark every written chunk in the
 * current one of their two bitmap planes) and plane switching.
 */
#ifndef QXS_TRACKER_H
#define QXS_TRACKER_H

#include "core/qxsnap.h"
#include "hookup/hookup.h"

extern "C" {

/* what the hookup layer asks of a tracker */
extern const struct hookup_ops tracker_hookup_ops;

} /* extern "C" */

#endif /* QXS_TRACKER_H */
