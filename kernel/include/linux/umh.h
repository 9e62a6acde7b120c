// SPDX-License-Identifier: GPL-2.0-or-later
// The user-mode helper: running a program of the machine from the kernel.
#pragma once

#define UMH_NO_WAIT 0x00
#define UMH_WAIT_EXEC 0x01
#define UMH_WAIT_PROC 0x02
#define UMH_KILLABLE 0x04
#define UMH_FREEZABLE 0x08

// Runs path with the NULL-terminated argv and envp. With UMH_WAIT_PROC: 0,
// the program's non-zero wait status, or a negative errno when it cannot be
// started. With UMH_WAIT_EXEC: 0 once started, or the negative errno. With
// UMH_NO_WAIT: 0, or -ENOMEM. Sleeps; must not be called while holding RTNL
// when waiting, since the program may need RTNL itself (here that is
// reported as a bug and refused with -EDEADLK).
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
