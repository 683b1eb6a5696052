#pragma once
// Resource identifiers of the Updater program, shared by updater.rc and the code.
#define IDD_UPDATER 102
#define IDI_UPDATER 128
#define IDC_FILE_PROGRESS 1000
#define IDC_MESSAGE 1001
#define IDC_TOTAL_PROGRESS 1002
#define IDC_TOTAL_LABEL 1003
