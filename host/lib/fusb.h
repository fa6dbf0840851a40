// The fast-USB interfaces, for the library's own modules.  They are
// published too: streaming applications make their handles themselves.
#ifndef INCLUDED_FUSB_H
#define INCLUDED_FUSB_H

#include <quarn/fusb.h>

#endif
