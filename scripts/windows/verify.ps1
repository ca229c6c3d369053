<#
.SYNOPSIS
  Measures Velmo end to end on this Windows 11 PC without an iPhone: the phone simulator streams
  time-coded pictures to velmo_preview.exe, the virtual camera publishes them, and
  velmo_camera_probe.exe reads them as a video call would. Prints one table; exits non-zero when a
  stage fails. PowerShell 5.1 or later; nothing to install.
.EXAMPLE
  powershell -ExecutionPolicy Bypass -File verify.ps1
  powershell -ExecutionPolicy Bypass -File verify.ps1 -Fps 60 -Portrait -Faults
#>
param(
    [ValidateSet(30, 60)][int]$Fps = 30,
    [switch]$Portrait,
    [switch]$Faults,
    [ValidateRange(1, 3600)][int]$Seconds = 20,
    [string]$Folder = $PSScriptRoot
)
$ErrorActionPreference = 'Stop'
# Add-Type and the .NET calls below need the full language; a policy that constrains it stops the
# run here with the reason instead of half-way.
if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') {
    Write-Host ("FAILED: PowerShell runs in {0} here (a system policy), and the kit needs FullLanguage. Ask the PC's administrator, or run it on a PC without that policy." -f $ExecutionContext.SessionState.LanguageMode) -ForegroundColor Red
    exit 1
}
# Run without -File (pasted, or dot-sourced), $PSScriptRoot is empty: the current folder.
if (-not $Folder) { $Folder = (Get-Location).Path }
$module = Join-Path $Folder 'VelmoVerify.psm1'
if (-not (Test-Path -LiteralPath $module)) {
    Write-Host "FAILED: VelmoVerify.psm1 is not in $Folder (unpack the whole Velmo test zip there)." -ForegroundColor Red
    exit 1
}
Import-Module $module -Force
$log = Join-Path $env:LOCALAPPDATA 'Velmo\logs\velmo-preview.jsonl'
$work = Join-Path $env:TEMP ("velmo-verify-" + [guid]::NewGuid().ToString('N'))
New-Item -ItemType Directory -Path $work | Out-Null
$processes = @()
$receiverId = $null
$boxSaid = $false
$names = @{}  # by process id: an exited process no longer tells its name
# Closing this window runs no finally block: the programs go into a job that ends with PowerShell.
try { if (-not ('VelmoKitJob' -as [type])) { Add-Type -TypeDefinition (Get-JobSource) } } catch { }
function Add-ToJob($process) {
    try { [void][VelmoKitJob]::Add($process.Handle) } catch { }
}

function Stop-Started {
    foreach ($p in $script:processes) {
        # Kill on a process that has just exited throws: only what still runs, and never fatal.
        # Waited for, so that the temporary folder can go.
        try { if (-not $p.HasExited) { $p.Kill(); [void]$p.WaitForExit(5000) } } catch { }
    }
}

function Fail([string]$text) {
    Write-Host "FAILED: $text" -ForegroundColor Red
    Stop-Started
    exit 1
}

# Every file the kit needs, named if one is missing, before anything is started.
$missing = Get-MissingFiles $Folder @('velmo_phone_sim.exe', 'velmo_preview.exe', 'velmo_camera_probe.exe',
    'VelmoVirtualCameraSource.dll', 'WebView2Loader.dll', 'ui\velmo.html')
if ($missing.Count -gt 0) {
    Fail ("{0} not in {1} (unpack the whole Velmo test zip there)." -f ($missing -join ', '), $Folder)
}
function Tool([string]$name) { return (Join-Path $Folder $name) }

# Files extracted from a zip that was not unblocked carry the mark of the web: each start would
# stop behind the shell's security prompt. Said once, with the command that clears it.
function Test-Marked([string]$path) {
    try { return $null -ne (Get-Item -LiteralPath $path -Stream 'Zone.Identifier' -ErrorAction SilentlyContinue) } catch { return $false }
}
$marked = @('velmo_phone_sim.exe', 'velmo_preview.exe', 'velmo_camera_probe.exe', 'VelmoVirtualCameraSource.dll') |
    Where-Object { Test-Marked (Tool $_) }
if (@($marked).Count -gt 0) {
    Fail ("Windows marked {0} as downloaded, so each would stop behind a security prompt. In this folder run: Get-ChildItem -Recurse | Unblock-File   then run verify.ps1 again." -f (@($marked) -join ', '))
}

# A started program that has ended already: its exit code with its meaning, and what it wrote.
function Assert-StillRunning {
    foreach ($p in $script:processes) {
        if ($p.HasExited) {
            $started = Test-VelmoStarted (New-Records $script:offset)
            $text = Get-ExitText $p.ExitCode $script:names[$p.Id] $started
            $output = ''
            if ($p.Id -eq $script:simId -and (Test-Path -LiteralPath $script:simErrors)) {
                $output = ' Its output: ' + (Get-Content -LiteralPath $script:simErrors -Raw -Encoding UTF8)
            }
            Fail ("{0} ended: {1}.{2}" -f $script:names[$p.Id], $text, $output)
        }
    }
}

# The receiver's records written since the offset, as objects (read as they are appended).
$logReader = $null
function New-Records([long]$offset) {
    if ($null -eq $script:logReader -or $script:logReader.Start -ne $offset) {
        $script:logReader = New-LogReader $offset
    }
    return Read-NewRecords $log $script:logReader
}

# Waits for an event; on time-out says the last warning or error Velmo wrote (else the last
# event). A record of one of failOn ends the wait at once with its text.
function Wait-ForRecord([long]$offset, [string]$name, [int]$seconds, [string]$what, [string[]]$failOn = @()) {
    $until = (Get-Date).AddSeconds($seconds)
    while ((Get-Date) -lt $until) {
        Assert-StillRunning
        # Velmo's start-up failures wait behind their box until OK is pressed.
        if (-not $script:boxSaid -and $null -ne $script:receiverId -and (Test-DialogShown $script:receiverId)) {
            Write-Host 'Velmo shows an error box: read it, then press OK. Velmo ends then, and this run says which step failed.' -ForegroundColor Yellow
            $script:boxSaid = $true
        }
        $records = @(New-Records $offset)
        if (@($records | Where-Object { $_.event -eq $name }).Count -gt 0) { return , $records }
        $failure = Find-FailureRecord $records $failOn
        if ($null -ne $failure) { Fail ("{0} failed: {1}" -f $what, (Get-RecordText $failure)) }
        Start-Sleep -Milliseconds 250
    }
    $records = @(New-Records $offset)
    $problem = Get-LastProblem $records
    if ($null -eq $problem) { $problem = "no warning or error; the last event was '{0}'" -f (Get-LastEvent $records) }
    Fail "$what did not happen within $seconds s (waiting for '$name'; $problem)."
}

$sim = Tool 'velmo_phone_sim.exe'
$preview = Tool 'velmo_preview.exe'
$probe = Tool 'velmo_camera_probe.exe'
$offset = 0
if (Test-Path $log) { $offset = (Get-Item $log).Length }
$script:offset = $offset

# The simulated phone, on a port the system picks (it prints it): a fixed or random one can lie
# in a range Windows reserves (Hyper-V, WSL) or be taken. Then the receiver, straight to it (no
# USB tunnel). Returns the receiver's process.
function Start-PhoneAndReceiver([string[]]$faultArgs, [string]$tag) {
    $simArgs = @('--time-code', '--port', '0', '--size', '1920x1080', '--fps', $Fps) + $faultArgs
    if ($Portrait) { $simArgs += @('--rotation', '1') }
    $simOut = Join-Path $work "phone_sim_out_$tag.txt"
    $script:simErrors = Join-Path $work "phone_sim_$tag.txt"
    $simProcess = Start-Process -FilePath $sim -ArgumentList $simArgs -PassThru -WindowStyle Hidden `
        -RedirectStandardOutput $simOut -RedirectStandardError $script:simErrors
    $null = $simProcess.Handle  # read now, or ExitCode stays empty under 5.1
    Add-ToJob $simProcess
    $script:simId = $simProcess.Id
    $script:names[$simProcess.Id] = 'velmo_phone_sim.exe'
    $script:processes += $simProcess
    $port = $null
    $until = (Get-Date).AddSeconds(30)
    while ($null -eq $port) {
        Assert-StillRunning
        if (Test-Path -LiteralPath $simOut) { $port = Read-ListeningPort (Get-Content -LiteralPath $simOut -Raw -Encoding UTF8) }
        if ($null -eq $port) {
            if ((Get-Date) -gt $until) { Fail 'velmo_phone_sim did not say which port it listens on within 30 s.' }
            Start-Sleep -Milliseconds 100
        }
    }
    $receiver = Start-Process -FilePath $preview -ArgumentList @('--no-iproxy', '--local-port', $port) -PassThru
    $null = $receiver.Handle
    Add-ToJob $receiver
    $script:receiverId = $receiver.Id
    $script:boxSaid = $false
    $script:names[$receiver.Id] = 'velmo_preview.exe'
    $script:processes += $receiver
    return $receiver
}

# Closes the receiver as a user does (its window's close), which must end it with 0; then the
# simulator. Neither counts as a child that died any more.
function Close-PhoneAndReceiver($receiver) {
    [void]$receiver.CloseMainWindow()
    if (-not $receiver.WaitForExit(15000)) { Fail 'velmo_preview.exe did not close within 15 s of its window''s close.' }
    if ($receiver.ExitCode -ne 0) { Fail ('velmo_preview.exe closed badly: {0}.' -f (Get-ExitText $receiver.ExitCode 'velmo_preview.exe' $true)) }
    foreach ($p in $script:processes) { if ($p.Id -eq $script:simId -and -not $p.HasExited) { try { $p.Kill() } catch { } } }
    $script:processes = @($script:processes | Where-Object { $_.Id -ne $receiver.Id -and $_.Id -ne $script:simId })
}

# Whatever ends the run (a failure, an error, Ctrl+C), nothing it started keeps running and its
# temporary folder goes.
try {
# A receiver already running would take this run's place (and feed its records into the table).
if (Get-Process -Name 'velmo_preview' -ErrorAction SilentlyContinue) {
    Fail 'Velmo is already running: close it, then run this again.'
}

# 1-2. The phone and the receiver.
$faultArgs = @()
if ($Faults) {
    $faultArgs = @('--fault', 'gap@90:3', '--fault', 'reorder@180', '--fault', 'resize@270:1280x720',
                   '--fault', 'rotate@360:1', '--fault', 'close@450', '--faults-every-connection')
}
$receiver = Start-PhoneAndReceiver $faultArgs 'main'
# The connection first, then the decoder: a decoder that cannot be configured says so at once.
$startFailures = @('startup_failed', 'receiver_start_failed')
Wait-ForRecord $offset 'stream_configured' 30 'The connection to the phone simulator' $startFailures | Out-Null
Wait-ForRecord $offset 'decoder_configured' 30 'The decoder''s configuration' (@('decoder_configuration_failed') + $startFailures) | Out-Null
$records = Wait-ForRecord $offset 'latency_breakdown' 30 'Presenting pictures'

# 3. The virtual camera, started from the receiver's panel. Its source is registered first by an
# elevated run the tester approves: Velmo itself never asks for Administrator rights from a folder
# that users can change, as this kit's is. (PowerShell on Linux, where the kit's own tests run it,
# has no elevation and no camera to register.)
if ($PSVersionTable.Platform -ne 'Unix') {
    Write-Host 'Windows asks once for administrator approval, to register this build''s camera source: approve the prompt.'
    try {
        $registration = Start-Process -FilePath $preview -ArgumentList '--register-virtual-camera-source' -Verb RunAs -PassThru -Wait
    } catch {
        Fail 'The camera source was not registered: the administrator prompt was declined. Run verify.ps1 again and approve it.'
    }
    if ($registration.ExitCode -ne 0) {
        Fail ('Registering the camera source failed: {0}.' -f (Get-ExitText $registration.ExitCode))
    }
}
Write-Host 'Press "Start virtual camera" in Velmo''s panel. Waiting up to 2 minutes...'
$startRecords = Wait-ForRecord $offset 'virtual_camera_started' 120 'The virtual camera start' `
    @('virtual_camera_start_ended', 'virtual_camera_create_failed', 'virtual_camera_start_failed')

# 4. A camera client, on the camera Windows made for this start (found by its device link;
# Windows appends to the name Velmo gave it).
$probeOut = Join-Path $work 'camera_probe.txt'
$probeArgs = @('--seconds', $Seconds, '--source', '1920x1080', '--phone-fps', $Fps)
$link = Get-CameraLink $startRecords
if ($link) { $probeArgs += @('--link', $link) }
if ($Portrait) { $probeArgs += @('--rotation', '1') }
$client = Start-Process -FilePath $probe -ArgumentList $probeArgs -PassThru -NoNewWindow `
    -RedirectStandardOutput $probeOut -RedirectStandardError (Join-Path $work 'camera_probe_errors.txt')
$null = $client.Handle  # read now, or ExitCode stays empty under 5.1 (PowerShell issue 5421)
Add-ToJob $client
if (-not $client.WaitForExit(($Seconds + 30) * 1000)) { $client.Kill(); Fail 'velmo_camera_probe did not end.' }
$summaryLine = Get-Content $probeOut -Encoding UTF8 | Where-Object { $_.StartsWith('{') } | Select-Object -Last 1
$probeCode = $client.ExitCode
if ($probeCode -isnot [int] -or $probeCode -ne 0 -or -not $summaryLine) {
    $errors = Get-Content (Join-Path $work 'camera_probe_errors.txt') -Raw -Encoding UTF8
    Fail ("velmo_camera_probe failed ({0}): {1}" -f (Get-ExitText ([int]$probeCode) 'velmo_camera_probe.exe'), $errors)
}
$camera = $summaryLine | ConvertFrom-Json
$cameraName = Get-CameraListedName (Get-Content $probeOut -Encoding UTF8)
# Read while the camera has just been in use: Frame Server stops when idle.
$frameServerToken = Read-FrameServerToken

# 5. The table, before anything else can fail.
$rows = New-SummaryRows $records $camera
$rows.GetEnumerator() | ForEach-Object { '{0,-32} {1}' -f $_.Key, $_.Value } | Write-Host

# 6. Closed as a user closes it; then once more with a phone that falls silent after its first
# keyframe, closed two seconds into the silence: the receiver logs whether shutting the socket
# woke its waiting receive (a fact of this Windows build). The silence is what is measured, so
# it is waited for.
Close-PhoneAndReceiver $receiver
$records = @(New-Records $offset)
$silentOffset = (Get-Item -LiteralPath $log).Length
$receiver = Start-PhoneAndReceiver @('--fault', 'stall@1:60000') 'silent'
Wait-ForRecord $silentOffset 'stream_configured' 30 'The silent phone''s stream configuration' | Out-Null
Start-Sleep -Seconds 2
Close-PhoneAndReceiver $receiver
$silentRecords = @(New-Records $silentOffset)

# 7. The facts for the next build.
$system = @{}
(Get-CameraFacts ([int]$probeCode) $camera).GetEnumerator() | ForEach-Object { $system[$_.Key] = $_.Value }
$system.camera_name = $cameraName
try {
    $version = Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion'
    $system.windows_build = '{0}.{1} {2}' -f $version.CurrentBuild, $version.UBR, $version.EditionID
} catch { }
# The monitor's scale comes from Velmo's own "window_dpi" record (this console is not DPI-aware).
$crashes = Join-Path $env:LOCALAPPDATA 'Velmo\crashes'
$dumps = @(Get-ChildItem -LiteralPath $crashes -Filter 'velmo-*.dmp' -ErrorAction SilentlyContinue)
if ($dumps.Count -gt 0) { $system.crash_dumps = '{0} in {1} (send the newest)' -f $dumps.Count, $crashes } else { $system.crash_dumps = 'none' }
try {
    $sid = (& sc.exe qsidtype FrameServer 2>$null) -join ' '
    if ($sid -match 'SERVICE_SID_TYPE:\s*(\S+)') { $system.frame_server_sid_type = $Matches[1] }
} catch { }
$sidType = ''
if ($system.ContainsKey('frame_server_sid_type')) { $sidType = $system.frame_server_sid_type }
$system.frame_server_token = Get-FrameServerTokenFact $sidType $frameServerToken
$facts = New-Facts (@($records) + @($silentRecords)) $system
# The kit's folder may be read-only: the user's temporary folder, UTF-8 without a byte-order mark.
$factsFile = Join-Path $env:TEMP 'velmo-facts.json'
[System.IO.File]::WriteAllText($factsFile, ($facts | ConvertTo-Json), (New-Object System.Text.UTF8Encoding $false))
Write-Host ''
Write-Host "Facts (send these and the table above back to the Velmo team; also saved as $factsFile):"
$facts.GetEnumerator() | ForEach-Object { '{0,-32} {1}' -f $_.Key, $_.Value } | Write-Host

$failed = $false
$placeholdersOnly = Test-PlaceholdersOnly $camera
if ($placeholdersOnly) {
    Write-Host 'FAILED: the camera delivered only placeholders: its source never reached Velmo. This Windows build may not pass the camera''s attributes to its source; send the facts above.' -ForegroundColor Red
    $failed = $true
} elseif ($camera.coded -eq 0) { Write-Host 'FAILED: the camera client read no time-coded picture.' -ForegroundColor Red; $failed = $true }
if ($Faults) {
    # Every loss of continuity starts a recovery that the next IDR completes; the camera client
    # saw pictures throughout (velmo_camera_probe fails after 5 s without one).
    $recovery = Test-RecoveryPairs $records
    $configured = @($records | Where-Object { $_.event -eq 'stream_configured' }).Count
    Write-Host ('{0,-32} {1} / {2}, {3} stream configurations' -f 'recoveries started / completed', $recovery.Started, $recovery.Completed, $configured)
    if (-not $recovery.Ok) { Write-Host 'FAILED: the receiver did not recover from every fault at the next IDR.' -ForegroundColor Red; $failed = $true }
    if ($configured -lt 2) { Write-Host 'FAILED: the resize and the reconnection did not reconfigure the stream.' -ForegroundColor Red; $failed = $true }
}
if ($failed) { exit 1 }
Write-Host 'All stages passed.' -ForegroundColor Green
exit 0
} finally {
    Stop-Started
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
}
