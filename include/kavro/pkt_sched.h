// Traffic control as other code reaches it: the discipline records and the
// default discipline's name (net.core.default_qdisc).
#pragma once

#include <kavro/sch_generic.h>

