// The HTTP layer's name for the owned coroutine tasks of
// platform/task_group.h, which the control protocol's tasks share.
#pragma once

#include "platform/task_group.h"

namespace http {

using TaskGroup = platform::TaskGroup;

}  // namespace http
