// Resource and control ids of the flash writer.
#pragma once

#define IDD_QVFLASHWRITER_DIALOG 102
#define IDR_MAINFRAME 128

// Board ids must stay consecutive: OnInitDialog finds button i as IDC_BOARD1 + i, so index 2 gives
// 1002.
#define IDC_BOARD1 1000
#define IDC_BOARD2 1001
#define IDC_BOARD3 1002
#define IDC_BOARD4 1003
#define IDC_LOG 1004
#define IDC_ERASE 1005
#define IDC_LOADFILE 1006
#define IDC_PROGRAM 1007
#define IDC_VERIFY 1008
#define IDC_AUTORUN 1009
#define IDC_READ 1010
#define IDC_PROGRESS 1012
#define IDC_STATUS 1014

// Shared by the three group boxes, so it can't single one out.
#define IDC_STATIC (-1)
