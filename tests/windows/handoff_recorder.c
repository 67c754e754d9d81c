/* Stands in for PowerShell at the update hand-off (Wine has none): records, beside itself in
 * handoff-record.txt, whether the client's app.lock and installer mutex were already free when
 * it started, and every argument it was given, one per line, as UTF-8. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static void write_line(FILE* out, const char* label, const wchar_t* text) {
    char utf8[65536];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof utf8, NULL, NULL);
    fprintf(out, "%s %s\n", label, n > 0 ? utf8 : "");
}

static const wchar_t* lock_state(void) {
    wchar_t base[MAX_PATH], path[MAX_PATH + 64];
    DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    if (size == 0 || size >= MAX_PATH) return L"unknown";
    swprintf(path, sizeof path / sizeof path[0], L"%ls\\Kestrune-Proxy\\app.lock", base);
    HANDLE file =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return L"unopenable";
    /* Every byte the client could hold. */
    BOOL locked = LockFile(file, 0, 0, MAXDWORD, MAXDWORD);
    if (locked) UnlockFile(file, 0, 0, MAXDWORD, MAXDWORD);
    CloseHandle(file);
    return locked ? L"free" : L"held";
}

static const wchar_t* mutex_state(void) {
    HANDLE mutex = CreateMutexW(NULL, FALSE, L"Local\\Kestrune.Client.1");
    if (!mutex) return L"unknown";
    DWORD error = GetLastError();
    CloseHandle(mutex);
    return error == ERROR_ALREADY_EXISTS ? L"held" : L"free";
}

int main(void) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 1;
    wchar_t self[MAX_PATH], record[MAX_PATH + 32];
    DWORD length = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 1;
    wchar_t* cut = wcsrchr(self, L'\\');
    if (cut) *cut = L'\0';
    swprintf(record, sizeof record / sizeof record[0], L"%ls\\handoff-record.txt", self);
    /* Both states first: the client has just ended, so nothing of it may still hold them. */
    const wchar_t* lock = lock_state();
    const wchar_t* mutex = mutex_state();
    FILE* out = _wfopen(record, L"wb");
    if (!out) return 1;
    write_line(out, "app_lock", lock);
    write_line(out, "mutex", mutex);
    for (int i = 1; i < argc; ++i) write_line(out, "arg", argv[i]);
    fclose(out);
    LocalFree(argv);
    return 0;
}
