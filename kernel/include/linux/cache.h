// Data written only while the module starts: the kernel write-protects it
// once init is done; here it stays in ordinary data.
#pragma once

#define __ro_after_init
