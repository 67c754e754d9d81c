/* uninstall.exe, what the uninstall entry runs: it starts the release's uninstaller (uninstaller.dat
 * beside it, built from uninstaller.nsi) from a copy in the temporary folder, waits for it and ends
 * with its exit code. So the entry's commands, the quiet one included, return when the removal is
 * over and say how it went; and nothing but this small program runs from the program folder, which
 * the uninstaller moves out of the way last, so that the folder can go too.
 *
 * Exit codes: the uninstaller's own (0 when every recorded file went), or 7 when it could not be
 * started. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#define EXIT_NOT_STARTED 7

/* The command line after the program's own name, as it was given. */
static const wchar_t *arguments_after_program(const wchar_t *line) {
    int quoted = 0;
    while (*line && (quoted || (*line != L' ' && *line != L'\t'))) {
        if (*line == L'"') quoted = !quoted;
        ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

static int silent(const wchar_t *arguments) {
    return wcsstr(arguments, L"/S") != NULL || wcsstr(arguments, L"/VERYSILENT") != NULL;
}

/* _snwprintf into a buffer of `size`: false when it did not fit. */
#define FITS(result, size) ((result) >= 0 && (size_t)(result) < (size))

static int fail(const wchar_t *arguments, const wchar_t *what) {
    if (!silent(arguments)) MessageBoxW(NULL, what, L"Kestrune", MB_OK | MB_ICONERROR);
    return EXIT_NOT_STARTED;
}

int main(void) {
    const wchar_t *arguments = arguments_after_program(GetCommandLineW());
    wchar_t self[MAX_PATH], folder[MAX_PATH], source[MAX_PATH], temp[MAX_PATH], copy[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail(arguments, L"无法启动 Kestrune 卸载程序。");
    wcscpy(folder, self);
    wchar_t *cut = wcsrchr(folder, L'\\');
    if (!cut) return fail(arguments, L"无法启动 Kestrune 卸载程序。");
    *cut = L'\0';
    if (!FITS(_snwprintf(source, MAX_PATH, L"%ls\\uninstaller.dat", folder), MAX_PATH))
        return fail(arguments, L"无法启动 Kestrune 卸载程序。");
    n = GetTempPathW(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH ||
        !FITS(_snwprintf(copy, MAX_PATH, L"%lsKestrune-uninstaller-%lu.exe", temp, GetCurrentProcessId()), MAX_PATH))
        return fail(arguments, L"无法启动 Kestrune 卸载程序：临时文件夹不可用。");
    if (!CopyFileW(source, copy, FALSE))
        return fail(arguments, L"无法启动 Kestrune 卸载程序：程序文件夹中缺少 uninstaller.dat。");

    /* The program folder goes last, after the given arguments: the uninstaller takes the rest of
     * its command line after /D= as the folder, spaces and all. */
    size_t size = wcslen(copy) + wcslen(arguments) + wcslen(folder) + 16;
    wchar_t *line = HeapAlloc(GetProcessHeap(), 0, size * sizeof(wchar_t));
    if (!line) return EXIT_NOT_STARTED;
    if (!FITS(_snwprintf(line, size, L"\"%ls\" %ls /D=%ls", copy, arguments, folder), size)) return EXIT_NOT_STARTED;
    STARTUPINFOW startup = {sizeof startup};
    PROCESS_INFORMATION process;
    if (!CreateProcessW(copy, line, NULL, NULL, FALSE, 0, NULL, temp, &startup, &process)) {
        DeleteFileW(copy);
        return fail(arguments, L"无法启动 Kestrune 卸载程序。");
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = EXIT_NOT_STARTED;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    /* Its image is unmapped once it has ended. */
    DeleteFileW(copy);
    return (int)code;
}
