#pragma once
// Ids of the Windows program's own resources, shared by ondaro.rc and the code
// that loads them. The icon has the lowest id, so Explorer shows it.
#define ONDARO_ICON_RESOURCE 1
