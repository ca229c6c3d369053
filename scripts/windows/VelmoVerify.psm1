# The judging behind verify.ps1, apart from the processes it starts, so that it can be tested
# on any machine with PowerShell (Pester, tests/kit). Windows PowerShell 5.1 syntax only.
Set-StrictMode -Version 2

$script:Invariant = [System.Globalization.CultureInfo]::InvariantCulture

# A number with one decimal, whatever the PC's language (no decimal commas in the table).
function Format-Number([double]$value) {
    return $value.ToString('F1', $script:Invariant)
}

# The p-th percentile of values that arrive as JSON strings: compared as numbers, never as
# text ("10.2" after "9.5"). Anything that is not a number is left out; 'n/a' when none is left.
function Get-Percentile($values, [double]$p) {
    $numbers = New-Object System.Collections.Generic.List[double]
    foreach ($value in @($values)) {
        $parsed = 0.0
        if ($null -ne $value -and [double]::TryParse([string]$value, [System.Globalization.NumberStyles]::Float,
                $script:Invariant, [ref]$parsed)) {
            $numbers.Add($parsed)
        }
    }
    if ($numbers.Count -eq 0) { return 'n/a' }
    $numbers.Sort()
    $index = [math]::Min($numbers.Count - 1, [math]::Floor($p * ($numbers.Count - 1)))
    return Format-Number $numbers[[int]$index]
}

# Walks the records in order: every "recovery_started" must be followed by a
# "recovery_completed" before the next one starts, and none may be left open at the end. A
# completion without a start (each stream configuration's IDR writes one) counts for nothing.
function Test-RecoveryPairs($records) {
    $started = 0
    $completed = 0
    $open = $false
    foreach ($record in @($records)) {
        if ($record.event -eq 'recovery_started') {
            if ($open) { return [pscustomobject]@{ Ok = $false; Started = $started; Completed = $completed } }
            $open = $true
            $started++
        } elseif ($record.event -eq 'recovery_completed' -and $open) {
            $open = $false
            $completed++
        }
    }
    return [pscustomobject]@{ Ok = ($started -gt 0 -and -not $open); Started = $started; Completed = $completed }
}

# What an exit code of one of the kit's programs means, for the line that names the cause.
$script:ExitTexts = @{
    2           = 'the arguments were refused'
    3           = 'COM could not be initialised'
    4           = 'Media Foundation could not be started (on an N edition, install the Media Feature Pack)'
    5           = 'the window class could not be registered'
    6           = 'the window could not be created'
    7           = 'no usable D3D11 device (update the graphics driver)'
    9           = 'the WebView2 runtime or its loader is missing (install the Evergreen WebView2 Runtime)'
    10          = 'the message loop failed'
    -1073741515 = 'a DLL it needs is missing (0xC0000135): unpack the whole zip'
    -1073741819 = 'it crashed (0xC0000005)'
}
function Get-ExitText([int]$code) {
    if ($script:ExitTexts.ContainsKey($code)) { return $script:ExitTexts[$code] }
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
    if (-not (Test-Path -LiteralPath $path)) { return $reader.Records.ToArray() }
    $stream = [System.IO.File]::Open($path, 'Open', 'Read', 'ReadWrite')
    try {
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
    foreach ($record in @($records)) {
        if ($events -contains $record.event) { return $record }
    }
    return $null
}

# The last event that says something: "latency_breakdown" comes every second and names nothing.
function Get-LastEvent($records) {
    $last = @($records | Where-Object { $_.event -and $_.event -ne 'latency_breakdown' }) | Select-Object -Last 1
    if ($null -eq $last) { return 'none' }
    return $last.event
}

# What only a Windows PC can tell us, from the run's records and what the script read from the
# system; 'unknown' for what neither gave. Printed after the table and saved beside it as JSON.
function New-Facts($records, [hashtable]$system) {
    $last = {
        param($name, $field)
        $found = @($records | Where-Object { $_.event -eq $name }) | Select-Object -Last 1
        if ($null -ne $found -and $null -ne $found.$field -and "$($found.$field)" -ne '') { return "$($found.$field)" }
        return 'unknown'
    }
    $facts = [ordered]@{
        windows_build        = 'unknown'
        monitor_scale        = 'unknown'
        gpu_adapter          = & $last 'decoder_gpu_adapter' 'name'
        decode_path          = & $last 'latency_breakdown' 'decode_path'
        transform            = & $last 'decoder_transform_selected' 'transform'
        webview2_runtime     = & $last 'webview2_runtime_probe' 'version'
        camera_listed        = 'unknown'
        frame_server_sid_type = 'unknown'
    }
    foreach ($key in @($system.Keys)) { if ($facts.Contains($key)) { $facts[$key] = "$($system[$key])" } }
    return $facts
}

Export-ModuleMember -Function New-Facts, Format-Number, Get-Percentile, Test-RecoveryPairs, Get-ExitText, Get-MissingFiles,
    Read-ListeningPort, Get-LastEvent, New-LogReader, Read-NewRecords, Find-FailureRecord
