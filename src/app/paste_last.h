#pragma once
// spawn_paste_last lives with the paste itself.
#include "paste/paste.h"
