// The smallest program that runs the framework's console: the command tree,
// the base commands and the console loop, ending like the program entry.
#include "framework/cmd_cfg.h"
#include "framework/cmd_exp.h"
#include "framework/loadcmd_linux.h"
#include "sys/sysrun_utl.h"

int main()
{
    CMD_EXP_Init();
    CMD_CFG_Init();
    LOADCMD_RunConsole(1);
    SysrunUtl_Exit(0);
}
