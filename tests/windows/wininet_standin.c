/* Stands in for wininet.dll in the guard tests under Wine, whose InternetSetOptionW always
   fails: it appends each option number to the file named by KESTRUNE_WININET_LOG and succeeds.
   Loaded only when a test starts a copy of the client beside it with wininet=n,b. */
#include <windows.h>

__declspec(dllexport) BOOL WINAPI InternetSetOptionW(void* handle, DWORD option, void* buffer, DWORD length) {
    wchar_t path[MAX_PATH];
    if (handle || buffer || length) return FALSE;
    if (GetEnvironmentVariableW(L"KESTRUNE_WININET_LOG", path, MAX_PATH) == 0) return TRUE;
    HANDLE log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (log == INVALID_HANDLE_VALUE) return FALSE;
    char line[16];
    int n = wsprintfA(line, "%lu\n", (unsigned long)option);
    DWORD written = 0;
    BOOL ok = WriteFile(log, line, (DWORD)n, &written, NULL);
    CloseHandle(log);
    return ok;
}
