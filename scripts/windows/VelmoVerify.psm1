# The judging behind verify.ps1, apart from the processes it starts, so that it can be tested
# on any machine with PowerShell (Pester, tests/kit). Windows PowerShell 5.1 syntax only.
Set-StrictMode -Version 2

$script:Invariant = [System.Globalization.CultureInfo]::InvariantCulture

# A number with one decimal, whatever the PC's language (no decimal commas in the table).
function Format-Number([double]$value) {
    return $value.ToString('F1', $script:Invariant)
}

# The records as an array without holes, whatever a caller got: a function that returned nothing
# gives $null, and under Set-StrictMode '$null.event' throws. Every function here takes its
# records through this.
function Get-RecordList($records) {
    if ($null -eq $records) { return , @() }
    return , @(@($records) | Where-Object { $null -ne $_ })
}

# The p-th percentile of values that arrive as JSON strings: compared as numbers, never as
# text ("10.2" after "9.5"). Interpolated between the two nearest ranks, as velmo_camera_probe
# computes its own, so that one table holds one definition. Anything that is not a number is
# left out; 'n/a' when none is left.
function Get-Percentile($values, [double]$p) {
    $numbers = Get-Numbers $values
    if ($numbers.Count -eq 0) { return 'n/a' }
    $numbers.Sort()
    $rank = $p * ($numbers.Count - 1)
    $low = [int][math]::Floor($rank)
    $high = [math]::Min($low + 1, $numbers.Count - 1)
    return Format-Number ($numbers[$low] + ($numbers[$high] - $numbers[$low]) * ($rank - $low))
}

# How many of the values are numbers (printed beside each percentile: with three samples, p95 is
# almost the slowest one).
function Get-SampleCount($values) {
    return (Get-Numbers $values).Count
}

# The values that are numbers, read whatever the PC's language.
function Get-Numbers($values) {
    $numbers = New-Object System.Collections.Generic.List[double]
    foreach ($value in @($values)) {
        $parsed = 0.0
        if ($null -ne $value -and [double]::TryParse([string]$value, [System.Globalization.NumberStyles]::Float,
                $script:Invariant, [ref]$parsed)) {
            $numbers.Add($parsed)
        }
    }
    return , $numbers
}

# Walks the records in order. A "recovery_started" opens a recovery, which the next
# "recovery_completed" closes; a start while one is open joins it (a reordered unit right after a
# gap waits for the same IDR). A completion with nothing open (each stream configuration's IDR
# writes one) counts for nothing. None may be left open at the end, except one younger than two
# seconds: keyframes come every second, so it has not had its IDR yet.
function Test-RecoveryPairs($records) {
    $records = Get-RecordList $records
    $started = 0
    $completed = 0
    $openedAt = $null
    $lastTime = $null
    foreach ($record in @($records)) {
        $time = Get-RecordTime $record
        if ($null -ne $time) { $lastTime = $time }
        if ($record.event -eq 'recovery_started') {
            if ($null -eq $openedAt) {
                $started++
                $openedAt = $time
                if ($null -eq $openedAt) { $openedAt = [datetime]::MinValue }
            }
        } elseif ($record.event -eq 'recovery_completed' -and $null -ne $openedAt) {
            $openedAt = $null
            $completed++
        }
    }
    $pendingOk = $null -eq $openedAt -or
        ($openedAt -ne [datetime]::MinValue -and $null -ne $lastTime -and ($lastTime - $openedAt).TotalSeconds -lt 2)
    return [pscustomobject]@{ Ok = ($started -gt 0 -and $pendingOk); Started = $started; Completed = $completed }
}

# A record's "time" (UTC, ISO 8601 with milliseconds), or $null. PowerShell 7's ConvertFrom-Json
# makes it a date already; 5.1's leaves the text.
function Get-RecordTime($record) {
    if ($null -eq $record.PSObject.Properties['time']) { return $null }
    if ($record.time -is [datetime]) { return $record.time.ToUniversalTime() }
    $parsed = [datetime]::MinValue
    if ([datetime]::TryParse([string]$record.time, $script:Invariant,
            [System.Globalization.DateTimeStyles]::AdjustToUniversal, [ref]$parsed)) {
        return $parsed
    }
    return $null
}

# What an exit code means, by program: each has its own table. Velmo's start-up codes mean what
# they say only before its log holds "velmo_started" (COM and Media Foundation had started by
# then): afterwards 3 is also what the C runtime's abort() gives, so 3 or 4 is an abnormal end.
$script:ExitTexts = @{
    'velmo_preview.exe'      = @{
        2  = 'the arguments were refused'
        3  = 'COM could not be initialised'
        4  = 'Media Foundation could not be started (on an N edition of Windows, install the Media Feature Pack)'
        5  = 'the window class could not be registered'
        6  = 'the window could not be created'
        7  = 'no usable D3D11 video device (update the graphics driver)'
        9  = 'the WebView2 runtime or its loader is missing (install the Evergreen WebView2 Runtime)'
        10 = 'the message loop failed'
        11 = 'it crashed; a dump is in %LOCALAPPDATA%\Velmo\crashes (send it with the facts)'
    }
    'velmo_camera_probe.exe' = @{
        3 = 'Media Foundation could not be started'
        4 = 'no camera named Velmo (the virtual camera was not running)'
        5 = 'the camera could not be opened (access denied by the camera privacy settings, or in use by another app)'
        6 = 'the camera reader reported an error'
        7 = 'the camera delivered no picture for 5 s'
    }
    'velmo_phone_sim.exe'    = @{
        2 = 'the arguments were refused'
    }
}
$script:SharedExitTexts = @{
    -1073741515 = 'a DLL it needs is missing (0xC0000135): unpack the whole zip; on an N edition of Windows, install the Media Feature Pack'
    -1073741819 = 'it crashed (0xC0000005)'
    -1073740791 = 'it ended abnormally (0xC0000409)'
    0           = 'it ended on its own (exit code 0) before its work was done'
}
function Get-ExitText([int]$code, [string]$program = 'velmo_preview.exe', [bool]$started = $false) {
    if ($program -eq 'velmo_preview.exe' -and $started -and ($code -eq 3 -or $code -eq 4)) {
        return ('it ended abnormally after starting (exit code {0}, also what abort() gives)' -f $code)
    }
    if ($script:ExitTexts.ContainsKey($program) -and $script:ExitTexts[$program].ContainsKey($code)) {
        return $script:ExitTexts[$program][$code]
    }
    if ($script:SharedExitTexts.ContainsKey($code)) { return $script:SharedExitTexts[$code] }
    return ('exit code {0} (0x{0:X8})' -f $code)
}

# The kit's files that are not in the folder, in the order given.
function Get-MissingFiles([string]$folder, [string[]]$names) {
    $missing = @()
    foreach ($name in $names) {
        if (-not (Test-Path -LiteralPath (Join-Path $folder $name))) { $missing += $name }
    }
    return , $missing
}

# The log from a byte offset on, kept between polls: each poll reads only what was appended
# since the last, and only whole lines (a record still being written waits for the next poll).
function New-LogReader([long]$offset) {
    return [pscustomobject]@{ Start = $offset; Position = $offset; Records = (New-Object System.Collections.ArrayList) }
}
function Read-NewRecords([string]$path, $reader) {
    # The records so far, one by one into the caller's pipeline (nothing at all when there are
    # none: callers collect them with @() or Get-RecordList).
    if (-not (Test-Path -LiteralPath $path)) { return $reader.Records.ToArray() }
    $stream = [System.IO.File]::Open($path, 'Open', 'Read', 'ReadWrite')
    try {
        # Velmo sets a large log aside (at start-up, and during a run at 32 MiB): a file shorter
        # than where the last poll stopped is a new one, read from its start.
        if ($stream.Length -lt $reader.Position) { $reader.Position = 0 }
        $stream.Seek($reader.Position, 'Begin') | Out-Null
        $text = (New-Object System.IO.StreamReader($stream, [System.Text.Encoding]::UTF8)).ReadToEnd()
    } finally { $stream.Dispose() }
    $end = $text.LastIndexOf("`n")
    if ($end -ge 0) {
        $whole = $text.Substring(0, $end + 1)
        $reader.Position += [System.Text.Encoding]::UTF8.GetByteCount($whole)
        foreach ($line in $whole.Split("`n")) {
            if ($line.Trim()) { try { [void]$reader.Records.Add(($line | ConvertFrom-Json)) } catch { } }
        }
    }
    return $reader.Records.ToArray()
}

# The port the simulator chose, from its "listening on 127.0.0.1:<port>" line; $null before it.
function Read-ListeningPort([string]$text) {
    if ($text -match 'listening on 127\.0\.0\.1:(\d+)') { return [int]$Matches[1] }
    return $null
}

# The first record of any of the events that end a wait at once (a failed camera start), or
# $null.
function Find-FailureRecord($records, [string[]]$events) {
    foreach ($record in (Get-RecordList $records)) {
        if ($events -contains $record.event) { return $record }
    }
    return $null
}

# The last event that says something: "latency_breakdown" comes every second and names nothing.
function Get-LastEvent($records) {
    $last = @((Get-RecordList $records) | Where-Object { $_.event -and $_.event -ne 'latency_breakdown' }) | Select-Object -Last 1
    if ($null -eq $last) { return 'none' }
    return $last.event
}

# What a record says went wrong: its error, text, detail or reason field, whichever it has.
function Get-RecordText($record) {
    foreach ($name in @('error', 'text', 'detail', 'reason')) {
        if ($null -ne $record.PSObject.Properties[$name] -and "$($record.$name)" -ne '') { return "$($record.$name)" }
    }
    return $record.event
}

# The last warning or error the receiver wrote, as "event: text", or $null: on a time-out it says
# more than the last event (the periodic "clock_sync" names nothing).
function Get-LastProblem($records) {
    $last = @((Get-RecordList $records) | Where-Object {
            $null -ne $_.PSObject.Properties['level'] -and ($_.level -eq 'warning' -or $_.level -eq 'error') }) |
        Select-Object -Last 1
    if ($null -eq $last) { return $null }
    return ('{0}: {1}' -f $last.event, (Get-RecordText $last))
}

# Whether Velmo's log shows it started (COM and Media Foundation were up by then).
function Test-VelmoStarted($records) {
    return @((Get-RecordList $records) | Where-Object { $_.event -eq 'velmo_started' }).Count -gt 0
}

# The table's rows, in order: the receiver's stages (p50 / p95 over its once-a-second
# "latency_breakdown" records) from the records, the camera's from velmo_camera_probe's summary.
function New-SummaryRows($records, $camera) {
    $records = Get-RecordList $records
    $breakdowns = @($records | Where-Object { $_.event -eq 'latency_breakdown' })
    $transform = (@($records | Where-Object { $_.event -eq 'decoder_transform_selected' }) | Select-Object -Last 1)
    $lastBreakdown = $breakdowns | Select-Object -Last 1
    $field = {
        param($record, $name)
        if ($null -ne $record -and $null -ne $record.PSObject.Properties[$name]) { return "$($record.$name)" }
        return 'n/a'
    }
    # The probe writes null for an age it never measured (no time-coded picture).
    $age = { param($value) if ($null -eq $value) { 'n/a' } else { Format-Number $value } }
    $stage = {
        param($name)
        $values = $breakdowns | ForEach-Object { if ($null -ne $_.PSObject.Properties[$name]) { $_.$name } }
        '{0} / {1} (n={2})' -f (Get-Percentile $values 0.5), (Get-Percentile $values 0.95), (Get-SampleCount $values)
    }
    return [ordered]@{
        'decode path / transform'       = '{0} / {1}' -f (& $field $lastBreakdown 'decode_path'), (& $field $transform 'transform')
        'decoder pending inputs (last)' = & $field $lastBreakdown 'decoder_pending_inputs'
        'capture to send ms p50/p95'    = & $stage 'capture_to_send_ms'
        'sender to receive ms p50/p95'  = & $stage 'sender_to_receive_ms'
        'receive to decoder ms p50/p95' = & $stage 'receive_to_decoder_input_ms'
        'decoder ms p50/p95'            = & $stage 'decoder_input_to_output_ms'
        'decoded to present ms p50/p95' = & $stage 'decoded_to_present_submit_ms'
        'end to end ms p50/p95'         = & $stage 'e2e_ms'
        'camera fps'                    = Format-Number $camera.fps
        'camera picture age ms p50/p95' = '{0} / {1}' -f (& $age $camera.age_p50_ms), (& $age $camera.age_p95_ms)
        'camera repeats / placeholders' = '{0} / {1}' -f $camera.repeats, $camera.placeholders
        'camera lost / unreadable'      = '{0} / {1}' -f $camera.lost, $camera.unreadable
    }
}

# Whether shutting the socket woke the receive that waited on a silent phone, from the last
# "receive_stopped" record (written when the receiver is closed): a "timeout" result means the
# receive waited out its wait instead. A phone that was not silent for 100 ms tells nothing.
function Get-StopFact($records) {
    $record = @((Get-RecordList $records) | Where-Object { $_.event -eq 'receive_stopped' }) | Select-Object -Last 1
    if ($null -eq $record) { return 'unknown' }
    $silent = 0
    [void][int]::TryParse([string]$record.silent_ms, [ref]$silent)
    if ($silent -lt 100) { return ('not measured: the phone was silent for only {0} ms' -f $silent) }
    if ($record.result -eq 'timeout') {
        return ('no: the receive waited out its {0} ms wait, {1} ms after the stop' -f $record.receive_wait_ms, $record.woke_ms)
    }
    return ('yes: the receive returned ({0}) {1} ms after the stop, {2} ms into the silence' -f $record.result, $record.woke_ms, $silent)
}

# Whether Frame Server's process token holds its service SID (NT SERVICE\FrameServer). $token
# is what reading the token gave: 'held', 'absent', 'not running' or 'unreadable: <why>' (an
# unelevated script is normally refused). Unread, the SID type decides: the service control
# manager adds the SID to the token of a service whose type is UNRESTRICTED or RESTRICTED.
function Get-FrameServerTokenFact([string]$sidType, [string]$token) {
    if ($token -eq 'held') { return 'held (read from its token)' }
    if ($token -eq 'absent') { return 'not held (read from its token)' }
    $why = $token
    if (-not $why) { $why = 'not read' }
    if ($sidType -eq 'UNRESTRICTED' -or $sidType -eq 'RESTRICTED') {
        return ('held, by its SID type {0} (token {1})' -f $sidType, $why)
    }
    if ($sidType -eq 'NONE') { return ('not held, by its SID type NONE (token {0})' -f $why) }
    return ('unknown (token {0})' -f $why)
}

# Reads a process's token groups for one SID. C# 5 (Windows PowerShell 5.1 compiles with the
# .NET Framework's compiler), so no interpolated strings or out variables.
$script:TokenCheckSource = @'
using System;
using System.Runtime.InteropServices;
using System.Security.Principal;
public static class VelmoTokenCheck {
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern IntPtr OpenProcess(uint access, bool inherit, uint processId);
    [DllImport("kernel32.dll")]
    static extern bool CloseHandle(IntPtr handle);
    [DllImport("advapi32.dll", SetLastError = true)]
    static extern bool OpenProcessToken(IntPtr process, uint access, out IntPtr token);
    [DllImport("advapi32.dll", SetLastError = true)]
    static extern bool GetTokenInformation(IntPtr token, int infoClass, IntPtr info, int length, out int returned);
    const uint ProcessQueryLimitedInformation = 0x1000;
    const uint TokenQuery = 0x0008;
    const int TokenGroups = 2;
    // "held", "absent" or "unreadable: <step> error <code>".
    public static string Check(uint processId, string sid) {
        IntPtr process = OpenProcess(ProcessQueryLimitedInformation, false, processId);
        if (process == IntPtr.Zero) return "unreadable: OpenProcess error " + Marshal.GetLastWin32Error();
        try {
            IntPtr token;
            if (!OpenProcessToken(process, TokenQuery, out token)) return "unreadable: OpenProcessToken error " + Marshal.GetLastWin32Error();
            try {
                int length;
                GetTokenInformation(token, TokenGroups, IntPtr.Zero, 0, out length);
                if (length <= 0) return "unreadable: GetTokenInformation error " + Marshal.GetLastWin32Error();
                IntPtr buffer = Marshal.AllocHGlobal(length);
                try {
                    if (!GetTokenInformation(token, TokenGroups, buffer, length, out length)) return "unreadable: GetTokenInformation error " + Marshal.GetLastWin32Error();
                    // TOKEN_GROUPS: a DWORD count, then SID_AND_ATTRIBUTES entries aligned to a pointer.
                    int count = Marshal.ReadInt32(buffer);
                    for (int i = 0; i < count; i++) {
                        IntPtr entry = Marshal.ReadIntPtr(buffer, IntPtr.Size + i * 2 * IntPtr.Size);
                        if (new SecurityIdentifier(entry).Value == sid) return "held";
                    }
                    return "absent";
                } finally { Marshal.FreeHGlobal(buffer); }
            } finally { CloseHandle(token); }
        } finally { CloseHandle(process); }
    }
}
'@
function Get-TokenCheckSource { return $script:TokenCheckSource }

# What the camera probe found, as separate facts: whether the camera was listed and opened
# (its exit code says which step stopped it), and how many pictures it read, time-coded or
# placeholders. A camera found and opened that gave only placeholders is listed all the same.
# The camera's device link from the receiver's "virtual_camera_started", '' when it has none.
function Get-CameraLink($records) {
    $started = @($records | Where-Object { $_.event -eq 'virtual_camera_started' }) | Select-Object -Last 1
    if ($null -eq $started -or $null -eq $started.PSObject.Properties['symbolic_link']) { return '' }
    if ($started.symbolic_link -eq 'unknown') { return '' }
    return [string]$started.symbolic_link
}

# The camera's friendly name as Windows lists it, from the probe's 'camera: "..."' line.
function Get-CameraListedName([string[]]$probeLines) {
    foreach ($line in $probeLines) {
        if ($line -match '^camera: "(.*)"$') { return $Matches[1] }
    }
    return 'not listed'
}

# Pictures came, but none from Velmo: the source found no pipe token.
function Test-PlaceholdersOnly($camera) {
    return $null -ne $camera -and $camera.coded -eq 0 -and $camera.frames -gt 0 -and $camera.placeholders -eq $camera.frames
}

function Get-CameraFacts([int]$probeExitCode, $camera) {
    $facts = [ordered]@{
        camera_listed   = ($probeExitCode -ne 4).ToString()
        camera_opened   = ($probeExitCode -ne 4 -and $probeExitCode -ne 5 -and $probeExitCode -ne 3).ToString()
        camera_pictures = 'none read'
    }
    if ($null -ne $camera -and $null -ne $camera.PSObject.Properties['frames']) {
        $facts.camera_pictures = '{0} read, {1} time-coded, {2} placeholders' -f $camera.frames, $camera.coded, $camera.placeholders
    }
    return $facts
}

# Every program the kit starts goes into one job that ends them all when PowerShell ends, also
# when its window is closed (which runs no finally block). C# 5, as Windows PowerShell compiles.
$script:JobSource = @'
using System;
using System.Runtime.InteropServices;
public static class VelmoKitJob {
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern IntPtr CreateJobObjectW(IntPtr attributes, string name);
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool SetInformationJobObject(IntPtr job, int infoClass, IntPtr info, int length);
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern bool AssignProcessToJobObject(IntPtr job, IntPtr process);
    const int ExtendedLimitInformation = 9;
    const int KillOnJobClose = 0x2000;
    static IntPtr job = IntPtr.Zero;
    // True when the process is in the job (the job's handle lives as long as PowerShell).
    public static bool Add(IntPtr process) {
        if (job == IntPtr.Zero) {
            IntPtr made = CreateJobObjectW(IntPtr.Zero, null);
            if (made == IntPtr.Zero) return false;
            // JOBOBJECT_EXTENDED_LIMIT_INFORMATION: 144 bytes on x64, LimitFlags at offset 16.
            int size = IntPtr.Size == 8 ? 144 : 112;
            IntPtr info = Marshal.AllocHGlobal(size);
            try {
                for (int i = 0; i < size; i++) Marshal.WriteByte(info, i, 0);
                Marshal.WriteInt32(info, 16, KillOnJobClose);
                if (!SetInformationJobObject(made, ExtendedLimitInformation, info, size)) return false;
            } finally { Marshal.FreeHGlobal(info); }
            job = made;
        }
        return AssignProcessToJobObject(job, process);
    }
}
'@
function Get-JobSource { return $script:JobSource }

# Whether a process shows a dialog box (class #32770) among its visible top-level windows: Velmo's
# start-up failures wait for a click on theirs. C# 5.
$script:DialogSource = @'
using System;
using System.Runtime.InteropServices;
using System.Text;
public static class VelmoKitDialogs {
    delegate bool EnumProc(IntPtr window, IntPtr data);
    [DllImport("user32.dll")]
    static extern bool EnumWindows(EnumProc callback, IntPtr data);
    [DllImport("user32.dll")]
    static extern uint GetWindowThreadProcessId(IntPtr window, out uint processId);
    [DllImport("user32.dll")]
    static extern bool IsWindowVisible(IntPtr window);
    [DllImport("user32.dll", CharSet = CharSet.Unicode)]
    static extern int GetClassNameW(IntPtr window, StringBuilder name, int length);
    public static bool HasDialog(uint processId) {
        bool found = false;
        EnumWindows(delegate(IntPtr window, IntPtr data) {
            uint owner;
            GetWindowThreadProcessId(window, out owner);
            if (owner != processId || !IsWindowVisible(window)) return true;
            StringBuilder name = new StringBuilder(64);
            GetClassNameW(window, name, name.Capacity);
            if (name.ToString() == "#32770") { found = true; return false; }
            return true;
        }, IntPtr.Zero);
        return found;
    }
}
'@
function Get-DialogSource { return $script:DialogSource }
# True when the process shows a dialog box; false when it does not or this cannot be told.
function Test-DialogShown([int]$processId) {
    try {
        if (-not ('VelmoKitDialogs' -as [type])) { Add-Type -TypeDefinition $script:DialogSource }
        return [VelmoKitDialogs]::HasDialog([uint32]$processId)
    } catch { return $false }
}

# What reading Frame Server's token gives (see Get-FrameServerTokenFact); never throws.
function Read-FrameServerToken {
    try {
        $service = Get-CimInstance Win32_Service -Filter "Name='FrameServer'"
        if ($null -eq $service -or $service.ProcessId -eq 0) { return 'not running' }
        $sid = (New-Object System.Security.Principal.NTAccount('NT SERVICE', 'FrameServer')).Translate(
            [System.Security.Principal.SecurityIdentifier]).Value
        if (-not ('VelmoTokenCheck' -as [type])) { Add-Type -TypeDefinition $script:TokenCheckSource }
        return [VelmoTokenCheck]::Check([uint32]$service.ProcessId, $sid)
    } catch {
        return ('unreadable: {0}' -f $_.Exception.Message)
    }
}

# What only a Windows PC can tell us, from the run's records and what the script read from the
# system; 'unknown' for what neither gave. Printed after the table and saved beside it as JSON.
function New-Facts($records, [hashtable]$system) {
    $records = Get-RecordList $records
    $last = {
        param($name, $field)
        $found = @($records | Where-Object { $_.event -eq $name }) | Select-Object -Last 1
        if ($null -ne $found -and $null -ne $found.$field -and "$($found.$field)" -ne '') { return "$($found.$field)" }
        return 'unknown'
    }
    $facts = [ordered]@{
        velmo_version        = & $last 'velmo_started' 'version'
        windows_build        = 'unknown'
        monitor_scale        = 'unknown'
        gpu_adapter          = & $last 'decoder_gpu_adapter' 'name'
        decode_path          = & $last 'latency_breakdown' 'decode_path'
        transform            = & $last 'decoder_transform_selected' 'transform'
        webview2_runtime     = & $last 'webview2_runtime_probe' 'version'
        camera_name          = 'unknown'
        camera_listed        = 'unknown'
        camera_opened        = 'unknown'
        camera_pictures      = 'unknown'
        frame_server_sid_type = 'unknown'
        frame_server_token   = 'unknown'
        handle_grantee       = & $last 'virtual_camera_handle_grantee' 'grantee'
        pipe_token_route     = 'unknown'
        pipe_client          = 'unknown'
        shutdown_wakes_poll  = Get-StopFact $records
        crash_dumps          = 'unknown'
    }
    # Which way the camera's token reached its source, and which process the source ran in.
    $facts.pipe_token_route = & $last 'virtual_camera_pipe_token_route' 'route'
    $client = @($records | Where-Object { $_.event -eq 'virtual_camera_pipe_client' }) | Select-Object -Last 1
    if ($null -ne $client) { $facts.pipe_client = '{0} (Frame Server''s process: {1})' -f $client.image, $client.frame_server_process }
    # The monitor Velmo's window is on, as Velmo itself read it (the console is not DPI-aware).
    $dpi = & $last 'window_dpi' 'dpi'
    if ($dpi -ne 'unknown') { $facts.monitor_scale = '{0}% ({1} DPI, from Velmo)' -f [int]([int]$dpi * 100 / 96), $dpi }
    foreach ($key in @($system.Keys)) { if ($facts.Contains($key)) { $facts[$key] = "$($system[$key])" } }
    return $facts
}

Export-ModuleMember -Function New-Facts, Format-Number, Get-Percentile, Get-SampleCount, Test-RecoveryPairs, Get-ExitText,
    Get-MissingFiles, Read-ListeningPort, Get-LastEvent, Get-LastProblem, Get-RecordText, Test-VelmoStarted, New-LogReader,
    Read-NewRecords, Find-FailureRecord, Get-StopFact, New-SummaryRows, Get-FrameServerTokenFact, Get-TokenCheckSource,
    Read-FrameServerToken, Get-RecordList, Get-CameraFacts, Get-CameraLink, Get-CameraListedName, Test-PlaceholdersOnly, Get-JobSource, Get-DialogSource, Test-DialogShown
