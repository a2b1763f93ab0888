/*
 * Runs a child process in a job object and reports how it ended. start() sets up the job, its
 * limits and its completion port before the child may run; waitEnd(), killGroup() and exitCode()
 * then work on the process handle that a successful start() stored. The two free functions serve
 * either end of a run: one quotes an argument for the command line, the other puts a crash's exit
 * code into words.
 */
#include "pxhost/isolate/child.h"

#if !PXHOST_ISOLATE_FORK

#include <cstdio>

namespace pxhost::isolate {

// A failed start() can leave some handles null, so each is tested.
Child::~Child() {
    if (m_process) CloseHandle(m_process);
    if (m_job) CloseHandle(m_job); // and whatever is left in it
    if (m_port) CloseHandle(m_port);
}

std::optional<Child::Failure> Child::start(const std::wstring &program, std::wstring command, STARTUPINFOW &startup) {
    // Null attributes make this handle not inheritable: a copy in the child would keep the job
    // open after this process closed its own.
    m_job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    if (m_job == nullptr || !SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return Failure{Failure::MakeJob, GetLastError()};

    // The job tells through a completion port of a process the child
    // started, or tried to start past the limit.
    m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    // Tied to the job before the child is assigned, so that the child's own arrival is counted
    // too. The limits hold without the port; the counters then stay at zero.
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
    association.CompletionKey = m_job;
    association.CompletionPort = m_port;
    if (m_port != nullptr)
        SetInformationJobObject(m_job, JobObjectAssociateCompletionPortInformation, &association, sizeof association);

    PROCESS_INFORMATION child{};
    std::fflush(nullptr);
    // Suspended, so that none of its code runs outside the job. CreateProcessW may write into the
    // command line, hence the caller's string taken by value.
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &child))
        return Failure{Failure::Start, GetLastError()};
    if (!AssignProcessToJobObject(m_job, child.hProcess)) {
        // The error is read first, as the cleanup calls could replace it.
        const Failure failure{Failure::Assign, GetLastError()};
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        return failure;
    }
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);
    m_process = child.hProcess;
    return std::nullopt;
}

bool Child::waitEnd(unsigned long milliseconds) { return WaitForSingleObject(m_process, milliseconds) != WAIT_TIMEOUT; }

void Child::killGroup() noexcept {
    TerminateJobObject(m_job, 1);
    // Termination is only requested above; the exit code is final once this wait returns.
    WaitForSingleObject(m_process, INFINITE);
}

unsigned long Child::exitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    return code;
}

void Child::readJobMessages() {
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    // A timeout of zero empties the queue without blocking. Messages are consumed, so the totals
    // live in members and repeated calls do not count twice.
    while (m_port != nullptr && GetQueuedCompletionStatus(m_port, &message, &key, &detail, 0)) {
        if (message == JOB_OBJECT_MSG_NEW_PROCESS) ++m_newProcesses;
        if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT) m_refused = true;
    }
}

int Child::processesStarted() {
    readJobMessages();
    return m_newProcesses;
}

bool Child::processRefused() {
    readJobMessages();
    return m_refused;
}

// Backslashes are special only before a quote. One backslash and a quote become three backslashes
// and the quote; an empty argument becomes a bare pair of quotes.
std::wstring quoted(const std::string &arg) {
    std::wstring wide;
    if (!arg.empty()) {
        const int n = MultiByteToWideChar(CP_ACP, 0, arg.data(), static_cast<int>(arg.size()), nullptr, 0);
        wide.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, arg.data(), static_cast<int>(arg.size()), wide.data(), n);
    }
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : wide) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Doubled, or a final backslash would escape the closing quote.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

std::optional<std::string> exceptionText(unsigned long code) {
    // The breakpoint code lies below the range of errors and is let in by itself; an ordinary exit
    // code such as 1 gives nothing.
    if (code < 0xC0000000u && code != 0x80000003u) return std::nullopt;
    char text[32];
    std::snprintf(text, sizeof text, "exception 0x%08lx", code);
    const char *what = code == 0xC0000005u   ? "access violation"
                       : code == 0xC00000FDu ? "stack overflow"
                       : code == 0xC0000094u ? "integer division by zero"
                       : code == 0xC000001Du ? "illegal instruction"
                       : code == 0xC0000409u ? "the C runtime's fast fail"
                       : code == 0x80000003u ? "breakpoint"
                                             : nullptr;
    return what != nullptr ? std::string(text) + " (" + what + ")" : std::string(text);
}

} // namespace pxhost::isolate

#endif
