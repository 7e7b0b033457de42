// Quorvex: the controller's dependency check, the controller log entry and the
// rollback repository, one mode a run.
#pragma once

// Stands in as the first argument when the program gets none.
extern char NOARG[3];

// Exit statuses besides the library's codes.
const int QUORVEX_OK = 0;
const int QUORVEX_NOLSTFILE = 240;
const int QUORVEX_NOROLLBACK = 242;
const int QUORVEX_LSTOPENFAIL = 243;
const int QUORVEX_LISTEDFILEMISSING = 244;
const int QUORVEX_NOOBJECT = 245;
const int QUORVEX_NOFILESLISTED = 247;
const int QUORVEX_DEPCHECKFAILED = 248;
const int QUORVEX_DEPENDENCIESFAILED = 249;
const int QUORVEX_WRITETOBRINFAILED = 250;
