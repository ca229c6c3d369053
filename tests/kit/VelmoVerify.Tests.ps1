# The kit's judging and its script under PowerShell 7 here, held to what Windows PowerShell 5.1
# (the shell Windows 11 opens) can run.
BeforeAll {
    $root = Join-Path $PSScriptRoot '../../scripts/windows'
    Import-Module (Join-Path $root 'VelmoVerify.psm1') -Force
    # What a script uses that Windows PowerShell 5.1 lacks: PowerShell 7's operators, its
    # automatic variables, literals and escapes, the clean block, and cmdlet parameters 5.1 does
    # not have (also behind an alias or a shortened name). One line each; nothing when clean.
    function Find-NewerThan51([string]$text) {
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
        $L = [System.Management.Automation.Language.TokenKind]
        $found = @()
        $at = { param($n, $what) "$what at line $($n.Extent.StartLineNumber)" }
        $all = { param($predicate) $ast.FindAll($predicate, $true) }
        $found += & $all { param($n) $n -is [System.Management.Automation.Language.TernaryExpressionAst] } | ForEach-Object { & $at $_ 'ternary' }
        $found += & $all { param($n) $n -is [System.Management.Automation.Language.PipelineChainAst] } | ForEach-Object { & $at $_ '&&/||' }
        $found += & $all { param($n) $n -is [System.Management.Automation.Language.BinaryExpressionAst] -and $n.Operator -eq $L::QuestionQuestion } | ForEach-Object { & $at $_ '??' }
        $found += & $all { param($n) $n -is [System.Management.Automation.Language.AssignmentStatementAst] -and $n.Operator -eq $L::QuestionQuestionEquals } | ForEach-Object { & $at $_ '??=' }
        $found += & $all { param($n) ($n -is [System.Management.Automation.Language.MemberExpressionAst] -or $n -is [System.Management.Automation.Language.IndexExpressionAst]) -and $n.NullConditional } | ForEach-Object { & $at $_ '?. or ?[]' }
        $found += & $all { param($n) $n -is [System.Management.Automation.Language.VariableExpressionAst] -and @('IsWindows', 'IsLinux', 'IsMacOS', 'IsCoreCLR', 'PSStyle') -contains $n.VariablePath.UserPath } | ForEach-Object { & $at $_ "`$$($_.VariablePath.UserPath)" }
        $found += & $all { param($n) $n -is [System.Management.Automation.Language.ScriptBlockAst] -and $null -ne $n.PSObject.Properties['CleanBlock'] -and $null -ne $n.CleanBlock } | ForEach-Object { & $at $_ 'clean block' }
        foreach ($token in $tokens) {
            if ($token.Kind -eq $L::Number -and $token.Text -match '(?i)^(0b[01]+|[0-9]+(u|y|uy|s|us|n|ul))$') { $found += "the literal $($token.Text) at line $($token.Extent.StartLineNumber)" }
            if ($token.Kind -eq $L::StringExpandable -and $token.Text -match '`e|`u\{') { $found += "the escape in $($token.Text) at line $($token.Extent.StartLineNumber)" }
        }
        # Cmdlet parameters 5.1 does not have, by cmdlet; an alias is its cmdlet, a name is any
        # prefix PowerShell would complete.
        $lacking = @{
            'ForEach-Object' = @('Parallel', 'ThrottleLimit', 'TimeoutSeconds', 'AsJob')
            'ConvertFrom-Json' = @('AsHashtable', 'Depth', 'NoEnumerate')
            'Get-Content' = @('AsByteStream'); 'Set-Content' = @('AsByteStream'); 'Add-Content' = @('AsByteStream')
            'Select-Object' = @('SkipIndex'); 'Get-Random' = @('Shuffle'); 'Test-Path' = @('OlderThan', 'NewerThan')
        }
        $aliases = @{ '%' = 'ForEach-Object'; 'foreach' = 'ForEach-Object'; '?' = 'Where-Object'; 'where' = 'Where-Object'; 'gc' = 'Get-Content'; 'select' = 'Select-Object' }
        foreach ($command in (& $all { param($n) $n -is [System.Management.Automation.Language.CommandAst] })) {
            $name = $command.GetCommandName()
            if ($null -ne $name -and $aliases.ContainsKey($name)) { $name = $aliases[$name] }
            if ($null -eq $name) { continue }
            $parameters = @($command.CommandElements | Where-Object { $_ -is [System.Management.Automation.Language.CommandParameterAst] })
            if ($lacking.ContainsKey($name)) {
                foreach ($p in $parameters) {
                    foreach ($missing in $lacking[$name]) {
                        if ($p.ParameterName.Length -ge 2 -and $missing.StartsWith($p.ParameterName, [StringComparison]::OrdinalIgnoreCase)) {
                            $found += "$name -$($p.ParameterName) at line $($command.Extent.StartLineNumber)"
                        }
                    }
                }
            }
            for ($i = 0; $i -lt $command.CommandElements.Count - 1; $i++) {
                $element = $command.CommandElements[$i]
                if ($element -is [System.Management.Automation.Language.CommandParameterAst] -and $element.ParameterName -eq 'Encoding' -and
                    @('utf8NoBOM', 'utf8BOM', 'ansi') -contains "$($command.CommandElements[$i + 1])") {
                    $found += "-Encoding $($command.CommandElements[$i + 1]) at line $($command.Extent.StartLineNumber)"
                }
            }
            if ($name -eq 'Join-Path' -and @($command.CommandElements | Where-Object { $_ -isnot [System.Management.Automation.Language.CommandParameterAst] }).Count -gt 3) {
                $found += "Join-Path with more than two parts at line $($command.Extent.StartLineNumber)"
            }
        }
        return $found
    }
    $scripts = @('verify.ps1', 'VelmoVerify.psm1') | ForEach-Object { Join-Path $root $_ }
}

Describe 'The kit''s scripts' {
    It 'parse without errors: <_>' -ForEach @('verify.ps1', 'VelmoVerify.psm1') {
        $tokens = $null
        $errors = $null
        [System.Management.Automation.Language.Parser]::ParseFile((Join-Path $root $_), [ref]$tokens, [ref]$errors) | Out-Null
        $errors | Should -BeNullOrEmpty
    }
    It 'use nothing Windows PowerShell 5.1 lacks: <_>' -ForEach @('verify.ps1', 'VelmoVerify.psm1') {
        Find-NewerThan51 (Get-Content -LiteralPath (Join-Path $root $_) -Raw) | Should -BeNullOrEmpty
    }
    # The checker itself: each of these is PowerShell 7 only and must be found.
    It 'finds <_>' -ForEach @(
        '$a ? 1 : 2', 'a && b', '$x ?? 1', '$x ??= 1', '${x}?.Name', '${x}?[0]',
        '1..3 | ForEach-Object -Parallel { $_ }', '1..3 | % -Par { $_ }', '$t | ConvertFrom-Json -AsHash',
        '$t | ConvertFrom-Json -Depth 5', 'Get-Content x -AsByteStream', 'Set-Content x y -Encoding utf8NoBOM',
        'Join-Path a b c', 'if ($IsWindows) { }', '$n = 0b101', '$n = 5u', '"`e[31m"', '"`u{1F600}"',
        'function f { process { } clean { } }'
    ) {
        Find-NewerThan51 $_ | Should -Not -BeNullOrEmpty
    }
    It 'lets through what 5.1 has' {
        Find-NewerThan51 '$x = @(1) | ForEach-Object { $_ } | Where-Object { $_ -gt 0 }; Join-Path a b; "`t"; $n = 0x1F + 5kb; Set-Content x y -Encoding UTF8; ConvertTo-Json -Depth 3 @{}' |
            Should -BeNullOrEmpty
    }
}

Describe 'Get-Percentile' {
    It 'compares the log''s strings as numbers' {
        # As text, "10.2" sorts before "9.5" and the median would be 10.2.
        Get-Percentile @('9.5', '10.2', '11.0') 0.5 | Should -Be '10.2'
        Get-Percentile @('10.2', '9.5', '100.0', '8.0') 0.5 | Should -Be '9.8'  # 9.85, between 9.5 and 10.2
    }
    It 'interpolates between ranks as the camera probe does: p95 of three is near the slowest' {
        Get-Percentile @('10', '20', '100') 0.95 | Should -Be '92.0'
        Get-Percentile @('10', '20', '100') 0.5 | Should -Be '20.0'
        Get-SampleCount @('10', 'x', $null, '3') | Should -Be 2
    }
    It 'leaves out what is not a number and says n/a for nothing' {
        Get-Percentile @('x', $null, '', '3') 0.5 | Should -Be '3.0'
        Get-Percentile @() 0.5 | Should -Be 'n/a'
    }
    It 'writes a decimal point whatever the culture' {
        $before = [System.Threading.Thread]::CurrentThread.CurrentCulture
        try {
            [System.Threading.Thread]::CurrentThread.CurrentCulture = [System.Globalization.CultureInfo]::GetCultureInfo('de-DE')
            Format-Number 12.34 | Should -Be '12.3'
            Get-Percentile @('1.5') 0.5 | Should -Be '1.5'
        } finally {
            [System.Threading.Thread]::CurrentThread.CurrentCulture = $before
        }
    }
}

Describe 'Test-RecoveryPairs' {
    BeforeAll {
        # Records a second apart, from the given events.
        function Records([string[]]$events) {
            $i = 0
            $events | ForEach-Object { [pscustomobject]@{ time = ('2026-12-21T10:00:{0:00}.000Z' -f $i++); event = $_ } }
        }
    }
    It '<name>' -ForEach @(
        @{ name = 'each start completed in order'; events = @('recovery_started', 'recovery_completed', 'recovery_started', 'recovery_completed'); ok = $true; started = 2; completed = 2 }
        @{ name = 'completions of stream configurations count for nothing'; events = @('recovery_completed', 'recovery_started', 'recovery_completed', 'recovery_completed'); ok = $true; started = 1; completed = 1 }
        @{ name = 'one left open at the end fails, however many completions came before'; events = @('recovery_completed', 'recovery_completed', 'recovery_started', 'recovery_completed', 'recovery_started', 'stream_configured', 'tcp_connected'); ok = $false; started = 2; completed = 1 }
        @{ name = 'one opened in the last two seconds has not had its IDR yet'; events = @('recovery_started', 'recovery_completed', 'recovery_started', 'clock_sync'); ok = $true; started = 2; completed = 1 }
        @{ name = 'a start while one is open joins it'; events = @('recovery_started', 'recovery_started', 'recovery_completed'); ok = $true; started = 1; completed = 1 }
        @{ name = 'no recovery at all fails'; events = @('stream_configured', 'recovery_completed'); ok = $false; started = 0; completed = 0 }
    ) {
        $result = Test-RecoveryPairs (Records $events)
        $result.Ok | Should -Be $ok
        $result.Started | Should -Be $started
        $result.Completed | Should -Be $completed
    }
}

# Logs our own programs wrote (tests/kit/make-logs): the receiver's test build under Wine against
# the simulator with the kit's fault set, and closed while the phone was silent.
Describe 'The receiver''s own logs' {
    BeforeAll {
        function Read-Log([string]$name) {
            $path = Join-Path $PSScriptRoot "logs/$name"
            return Read-NewRecords $path (New-LogReader 0)
        }
        $faults = Read-Log 'faults.jsonl'
        $silent = Read-Log 'silent-stop.jsonl'
    }
    It 'pass the recovery check with the kit''s faults, a reordered unit joining the gap''s recovery' {
        $result = Test-RecoveryPairs $faults
        $result.Ok | Should -BeTrue
        $result.Started | Should -BeGreaterOrEqual 4
        $result.Completed | Should -Be $result.Started
        @($faults | Where-Object { $_.event -eq 'recovery_started' }).Count | Should -BeGreaterThan $result.Started -Because 'the reorder right after its gap starts a second time'
    }
    It 'fail the recovery check when the last completion is lost' {
        $last = [array]::LastIndexOf(@($faults | ForEach-Object { $_.event }), 'recovery_started')
        $cut = @($faults | Select-Object -First $last) + @($faults[$last]) + @($faults | Select-Object -Skip ($last + 1) | Where-Object { $_.event -ne 'recovery_completed' })
        (Test-RecoveryPairs $cut).Ok | Should -BeFalse
    }
    It 'give the facts they hold' {
        $facts = New-Facts $faults @{}
        $facts.velmo_version | Should -Match '^\d+\.\d+\.\d+$' -Because 'every run''s first record names its build'
        $faults[0].event | Should -Be 'velmo_started'
        $facts.gpu_adapter | Should -Not -Be 'unknown'
        $facts.webview2_runtime | Should -Match '^\d+\.'
        $facts.shutdown_wakes_poll | Should -Not -Be 'unknown'
        Get-LastEvent $faults | Should -Be 'receive_stopped'
        Find-FailureRecord $faults @('virtual_camera_start_ended') | Should -BeNullOrEmpty
        (Find-FailureRecord $faults @('decoder_configuration_failed')).error | Should -Match 'failed'
    }
    It 'say what the stop did to a receive on a silent phone' {
        $record = @($silent | Where-Object { $_.event -eq 'receive_stopped' })[-1]
        [int]$record.silent_ms | Should -BeGreaterOrEqual 1000
        Get-StopFact $silent | Should -Match ('^(yes|no): .* {0} ms' -f $record.woke_ms)
    }
}

Describe 'New-Facts: the pipe token route and the client' {
    It 'names the last route and the process the source ran in, or unknown without a camera client' {
        $records = @(
            [pscustomobject]@{ event = 'virtual_camera_pipe_token_route'; route = 'camera_attributes'; pipe = '\\.\pipe\x' }
            [pscustomobject]@{ event = 'virtual_camera_pipe_client'; pid = '812'; image = 'svchost.exe'; frame_server_process = 'true' }
        )
        $facts = New-Facts $records @{ camera_name = 'Velmo Windows Virtual Camera' }
        $facts.pipe_token_route | Should -Be 'camera_attributes'
        $facts.pipe_client | Should -Be "svchost.exe (Frame Server's process: true)"
        $facts.camera_name | Should -Be 'Velmo Windows Virtual Camera'
        $none = New-Facts @([pscustomobject]@{ event = 'velmo_started'; version = '0.9.0' }) @{}
        $none.pipe_token_route | Should -Be 'unknown'
        $none.pipe_client | Should -Be 'unknown'
    }
}

Describe 'New-SummaryRows' {
    It 'gives every row, stages as numbers, from the records and the probe''s summary' {
        $records = @(
            [pscustomobject]@{ event = 'decoder_transform_selected'; transform = 'NVIDIA H.264 Decoder MFT' }
            [pscustomobject]@{ event = 'latency_breakdown'; decode_path = 'hardware_vendor_MFT_D3D11'; decoder_pending_inputs = '1'; e2e_ms = '9.5'; decoder_input_to_output_ms = '4.0' }
            [pscustomobject]@{ event = 'latency_breakdown'; decode_path = 'hardware_vendor_MFT_D3D11'; decoder_pending_inputs = '0'; e2e_ms = '10.2'; decoder_input_to_output_ms = '3.0' }
            [pscustomobject]@{ event = 'latency_breakdown'; decode_path = 'hardware_vendor_MFT_D3D11'; decoder_pending_inputs = '0'; e2e_ms = '100.0'; decoder_input_to_output_ms = '5.0' }
        )
        # velmo_camera_probe's summary line, as it writes it.
        $camera = '{"frames":600,"seconds":20.000,"fps":29.970,"interval_jitter_ms":1.200,"coded":598,"repeats":2,"placeholders":0,"lost":1,"unreadable":0,"age_p50_ms":38.260,"age_p95_ms":52.000}' | ConvertFrom-Json
        $rows = New-SummaryRows $records $camera
        $rows['decode path / transform'] | Should -Be 'hardware_vendor_MFT_D3D11 / NVIDIA H.264 Decoder MFT'
        $rows['decoder pending inputs (last)'] | Should -Be '0'
        $rows['end to end ms p50/p95'] | Should -Be '10.2 / 91.0 (n=3)' -Because 'p95 of three lies near the slowest'
        $rows['decoder ms p50/p95'] | Should -Be '4.0 / 4.9 (n=3)'
        $rows['capture to send ms p50/p95'] | Should -Be 'n/a / n/a (n=0)'
        $rows['camera fps'] | Should -Be '30.0'
        $rows['camera picture age ms p50/p95'] | Should -Be '38.3 / 52.0'
        $rows['camera repeats / placeholders'] | Should -Be '2 / 0'
        $rows['camera lost / unreadable'] | Should -Be '1 / 0'
        @($rows.Keys).Count | Should -Be 12
    }
    It 'says n/a for what a run without pictures lacks' {
        $camera = '{"frames":0,"seconds":20.000,"fps":0.000,"interval_jitter_ms":0.000,"coded":0,"repeats":0,"placeholders":0,"lost":0,"unreadable":0,"age_p50_ms":null,"age_p95_ms":null}' | ConvertFrom-Json
        $rows = New-SummaryRows @() $camera
        $rows['decode path / transform'] | Should -Be 'n/a / n/a'
        $rows['camera picture age ms p50/p95'] | Should -Be 'n/a / n/a'
    }
}

Describe 'Get-StopFact' {
    It '<name>' -ForEach @(
        @{ name = 'a shutdown that woke the receive'; result = 'closed'; woke = '1'; silent = '2000'; text = 'yes: the receive returned (closed) 1 ms after the stop, 2000 ms into the silence' }
        @{ name = 'a receive that waited out its wait'; result = 'timeout'; woke = '380'; silent = '2000'; text = 'no: the receive waited out its 500 ms wait, 380 ms after the stop' }
        @{ name = 'a phone that was not silent'; result = 'data'; woke = '0'; silent = '20'; text = 'not measured: the phone was silent for only 20 ms' }
    ) {
        $records = @([pscustomobject]@{ event = 'receive_stopped'; result = $result; woke_ms = $woke; silent_ms = $silent; receive_wait_ms = '500' })
        Get-StopFact $records | Should -Be $text
    }
    It 'is unknown without the record' {
        Get-StopFact @([pscustomobject]@{ event = 'tcp_connected' }) | Should -Be 'unknown'
    }
}

Describe 'Frame Server''s token' {
    It '<token> with SID type <sidType>' -ForEach @(
        @{ sidType = 'NONE'; token = 'held'; text = 'held (read from its token)' }
        @{ sidType = 'UNRESTRICTED'; token = 'absent'; text = 'not held (read from its token)' }
        @{ sidType = 'UNRESTRICTED'; token = 'unreadable: OpenProcessToken error 5'; text = 'held, by its SID type UNRESTRICTED (token unreadable: OpenProcessToken error 5)' }
        @{ sidType = 'RESTRICTED'; token = 'not running'; text = 'held, by its SID type RESTRICTED (token not running)' }
        @{ sidType = 'NONE'; token = 'unreadable: OpenProcessToken error 5'; text = 'not held, by its SID type NONE (token unreadable: OpenProcessToken error 5)' }
        @{ sidType = ''; token = ''; text = 'unknown (token not read)' }
    ) {
        Get-FrameServerTokenFact $sidType $token | Should -Be $text
    }
    It 'is read by C# that compiles as C# 5 (Windows PowerShell''s compiler)' {
        Add-Type -TypeDefinition (Get-TokenCheckSource) -CompilerOptions '-langversion:5'
        'VelmoTokenCheck' -as [type] | Should -Not -BeNullOrEmpty
    }
}

Describe 'Get-ExitText' {
    # Each program its own table: the camera probe's 4 is no camera, never Media Foundation.
    It '<program> <code> (started: <started>)' -ForEach @(
        @{ program = 'velmo_preview.exe'; code = 7; started = $false; text = 'no usable D3D11 video device (update the graphics driver)' }
        @{ program = 'velmo_preview.exe'; code = 9; started = $false; text = 'the WebView2 runtime or its loader is missing (install the Evergreen WebView2 Runtime)' }
        @{ program = 'velmo_preview.exe'; code = 4; started = $false; text = 'Media Foundation could not be started (on an N edition of Windows, install the Media Feature Pack)' }
        @{ program = 'velmo_preview.exe'; code = 3; started = $true; text = 'it ended abnormally after starting (exit code 3, also what abort() gives)' }
        @{ program = 'velmo_camera_probe.exe'; code = 4; started = $true; text = 'no camera named Velmo (the virtual camera was not running)' }
        @{ program = 'velmo_camera_probe.exe'; code = 7; started = $false; text = 'the camera delivered no picture for 5 s' }
        @{ program = 'velmo_phone_sim.exe'; code = -1073741515; started = $false; text = 'a DLL it needs is missing (0xC0000135): unpack the whole zip; on an N edition of Windows, install the Media Feature Pack' }
        @{ program = 'velmo_phone_sim.exe'; code = 42; started = $false; text = 'exit code 42 (0x0000002A)' }
    ) {
        Get-ExitText $code $program $started | Should -Be $text
    }
}

# What a function that returns nothing gives the module is $null, not an empty array: under
# Set-StrictMode every function must take it (a run's first poll comes before any record).
Describe 'No records yet' {
    BeforeAll { function Get-Nothing { } }
    It 'is taken by every function that reads records' {
        Get-LastEvent (Get-Nothing) | Should -Be 'none'
        Get-LastProblem (Get-Nothing) | Should -BeNullOrEmpty
        Find-FailureRecord (Get-Nothing) @('decoder_configuration_failed') | Should -BeNullOrEmpty
        Test-VelmoStarted (Get-Nothing) | Should -BeFalse
        (Test-RecoveryPairs (Get-Nothing)).Started | Should -Be 0
        Get-StopFact (Get-Nothing) | Should -Be 'unknown'
        (New-Facts (Get-Nothing) @{}).velmo_version | Should -Be 'unknown'
        $camera = [pscustomobject]@{ fps = 0; age_p50_ms = $null; age_p95_ms = $null; repeats = 0; placeholders = 0; lost = 0; unreadable = 0 }
        (New-SummaryRows (Get-Nothing) $camera)['end to end ms p50/p95'] | Should -Be 'n/a / n/a (n=0)'
    }
}

Describe 'Get-LastProblem' {
    It 'says the last warning or error, not the periodic clock_sync' {
        $records = @(
            [pscustomobject]@{ level = 'info'; event = 'stream_configured'; detail = '1920x1080' }
            [pscustomobject]@{ level = 'error'; event = 'decoder_configuration_failed'; error = 'no D3D11-aware H.264 decoder' }
            [pscustomobject]@{ level = 'info'; event = 'clock_sync'; detail = 'offset' }
        )
        Get-LastProblem $records | Should -Be 'decoder_configuration_failed: no D3D11-aware H.264 decoder'
        Get-RecordText ([pscustomobject]@{ event = 'startup_failed'; text = 'query D3D11 video device failed' }) |
            Should -Be 'query D3D11 video device failed'
    }
}

Describe 'Get-MissingFiles' {
    It 'names what is missing, in order' {
        $folder = Join-Path ([System.IO.Path]::GetTempPath()) ([guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path (Join-Path $folder 'ui') | Out-Null
        try {
            Set-Content -LiteralPath (Join-Path $folder 'velmo_preview.exe') -Value ''
            Set-Content -LiteralPath (Join-Path $folder 'ui/velmo.html') -Value ''
            $missing = Get-MissingFiles $folder @('velmo_preview.exe', 'WebView2Loader.dll', 'ui/velmo.html', 'velmo_camera_probe.exe')
            $missing | Should -Be @('WebView2Loader.dll', 'velmo_camera_probe.exe')
            (Get-MissingFiles $folder @('velmo_preview.exe')).Count | Should -Be 0
        } finally {
            Remove-Item -LiteralPath $folder -Recurse -Force
        }
    }
}

Describe 'Read-ListeningPort and Get-LastEvent' {
    It 'reads the port the simulator chose, and nothing before its line' {
        Read-ListeningPort "velmo_phone_sim: listening on 127.0.0.1:61234 (1920x1080 @ 30/1)`n" | Should -Be 61234
        Read-ListeningPort '' | Should -BeNullOrEmpty
        Read-ListeningPort 'velmo_phone_sim: cannot listen on 127.0.0.1:0: in use' | Should -BeNullOrEmpty
    }
    It 'names the last event that is not the once-a-second breakdown' {
        $records = @('decoder_configured', 'latency_breakdown', 'virtual_camera_start_failed', 'latency_breakdown') |
            ForEach-Object { [pscustomobject]@{ event = $_ } }
        Get-LastEvent $records | Should -Be 'virtual_camera_start_failed'
        Get-LastEvent @([pscustomobject]@{ event = 'latency_breakdown' }) | Should -Be 'none'
        Get-LastEvent @() | Should -Be 'none'
    }
}

Describe 'Read-NewRecords' {
    It 'reads what was appended after the offset, whole lines only, across polls' {
        $path = Join-Path ([System.IO.Path]::GetTempPath()) ([guid]::NewGuid().ToString('N') + '.jsonl')
        try {
            $before = "{""event"":""from_an_earlier_run""}`r`n"
            [System.IO.File]::WriteAllText($path, $before)
            $reader = New-LogReader ([System.Text.Encoding]::UTF8.GetByteCount($before))
            [System.IO.File]::AppendAllText($path, "{""event"":""a"",""detail"":""caf`u{e9}""}`r`n{""event"":""b")
            $records = Read-NewRecords $path $reader
            @($records).Count | Should -Be 1 -Because 'the second record is not whole yet'
            $records[0].detail | Should -Be "caf`u{e9}"
            [System.IO.File]::AppendAllText($path, """}`r`nnot json`r`n")
            $records = Read-NewRecords $path $reader
            @($records | ForEach-Object { $_.event }) | Should -Be @('a', 'b')
            # Velmo set the log aside: the new file is shorter than where the reader stopped.
            [System.IO.File]::WriteAllText($path, "{""event"":""after_rotation""}`r`n")
            $records = Read-NewRecords $path $reader
            @($records | ForEach-Object { $_.event }) | Should -Be @('a', 'b', 'after_rotation')
        } finally {
            Remove-Item -LiteralPath $path -ErrorAction SilentlyContinue
        }
    }
}

Describe 'Get-CameraFacts' {
    It 'says listed, opened and what was read as separate facts' {
        $placeholders = [pscustomobject]@{ frames = 600; coded = 0; placeholders = 600 }
        $facts = Get-CameraFacts 0 $placeholders
        $facts.camera_listed | Should -Be 'True' -Because 'found and opened, with only placeholders, is still listed'
        $facts.camera_opened | Should -Be 'True'
        $facts.camera_pictures | Should -Be '600 read, 0 time-coded, 600 placeholders'
        (Get-CameraFacts 4 $null).camera_listed | Should -Be 'False'
        (Get-CameraFacts 5 $null).camera_opened | Should -Be 'False'
        (Get-CameraFacts 5 $null).camera_listed | Should -Be 'True'
    }
}

Describe 'The kit''s own C#' {
    # At C# 5, as Windows PowerShell 5.1's .NET Framework compiler takes it: newer syntax fails here.
    It 'compiles as C# 5: <_>' -ForEach @('job', 'dialogs') {
        $source = if ($_ -eq 'job') { Get-JobSource } else { Get-DialogSource }
        { Add-Type -TypeDefinition $source -CompilerOptions '-langversion:5' } | Should -Not -Throw
    }
    It 'refuses what C# 5 lacks' {
        { Add-Type -TypeDefinition 'public static class VelmoNewer { public static string F(int x) { return $"{x}"; } }' -CompilerOptions '-langversion:5' } |
            Should -Throw
    }
    It 'tells no dialog where it cannot look' {
        Test-DialogShown $PID | Should -BeFalse
    }
}

Describe 'New-Facts' {
    It 'takes the last of each from the records, the rest from the system, unknown for neither' {
        $records = @(
            [pscustomobject]@{ event = 'velmo_started'; version = '1.2.3'; mode = 'receiver' }
            [pscustomobject]@{ event = 'decoder_gpu_adapter'; name = 'Old GPU' }
            [pscustomobject]@{ event = 'decoder_gpu_adapter'; name = 'NVIDIA RTX' }
            [pscustomobject]@{ event = 'latency_breakdown'; decode_path = 'hardware_vendor_MFT_D3D11' }
            [pscustomobject]@{ event = 'webview2_runtime_probe'; version = '131.0.2903.70' }
        )
        $facts = New-Facts $records @{ windows_build = '26100'; monitor_scale = '150%'; camera_listed = $true; not_a_fact = 'x' }
        $facts.windows_build | Should -Be '26100'
        $facts.velmo_version | Should -Be '1.2.3'
        $facts.monitor_scale | Should -Be '150%'
        $facts.gpu_adapter | Should -Be 'NVIDIA RTX'
        $facts.decode_path | Should -Be 'hardware_vendor_MFT_D3D11'
        $facts.transform | Should -Be 'unknown'
        $facts.webview2_runtime | Should -Be '131.0.2903.70'
        $facts.camera_listed | Should -Be 'True'
        $facts.frame_server_sid_type | Should -Be 'unknown'
        $facts.shutdown_wakes_poll | Should -Be 'unknown'
        $facts.Contains('not_a_fact') | Should -BeFalse
        ($facts | ConvertTo-Json | ConvertFrom-Json).gpu_adapter | Should -Be 'NVIDIA RTX'
    }
}

Describe 'Find-FailureRecord' {
    It 'finds the first record that ends a wait, with its text' {
        $records = @(
            [pscustomobject]@{ event = 'latency_breakdown' }
            [pscustomobject]@{ event = 'virtual_camera_start_ended'; error = 'Velmo needs administrator approval once to install its camera source.' }
        )
        (Find-FailureRecord $records @('virtual_camera_start_ended')).error | Should -Match 'administrator approval'
        Find-FailureRecord $records @('virtual_camera_create_failed') | Should -BeNullOrEmpty
        Find-FailureRecord @() @('x') | Should -BeNullOrEmpty
    }
}

# verify.ps1 itself, start to end, under PowerShell 7 with stand-ins for the three programs
# (tests/kit/stand-in): a clean run ends with the table and "All stages passed."; each failure
# prints the one line that names it. Windows-only calls fail here and are caught, as they must be
# on a PC where they fail; Start-Process loses -WindowStyle, which only Windows has.
Describe 'verify.ps1 end to end' -Tag 'e2e' {
    BeforeAll {
        $standIn = Join-Path $PSScriptRoot 'stand-in'
        function Invoke-Kit([string]$scenario) {
            $base = Join-Path ([System.IO.Path]::GetTempPath()) ('velmo-kit-' + [guid]::NewGuid().ToString('N'))
            $kit = Join-Path $base 'kit'
            New-Item -ItemType Directory -Path (Join-Path $kit 'ui'), (Join-Path $base 'local'), (Join-Path $base 'temp'),
                (Join-Path $base 'markers') | Out-Null
            Copy-Item (Join-Path $root 'verify.ps1'), (Join-Path $root 'VelmoVerify.psm1') $kit
            foreach ($name in @('velmo_phone_sim.exe', 'velmo_preview.exe', 'velmo_camera_probe.exe')) {
                Copy-Item $standIn (Join-Path $kit $name)
                & chmod +x (Join-Path $kit $name)
            }
            foreach ($name in @('VelmoVirtualCameraSource.dll', 'WebView2Loader.dll', 'ui/velmo.html')) {
                Set-Content -LiteralPath (Join-Path $kit $name) -Value ''
            }
            $saved = @{ LOCALAPPDATA = $env:LOCALAPPDATA; TEMP = $env:TEMP }
            $env:LOCALAPPDATA = Join-Path $base 'local'
            $env:TEMP = Join-Path $base 'temp'
            $env:KIT_SCENARIO = $scenario
            $env:KIT_MARKERS = Join-Path $base 'markers'
            function Start-Process {
                param([string]$FilePath, [object[]]$ArgumentList, [switch]$PassThru, [string]$WindowStyle,
                    [string]$RedirectStandardOutput, [string]$RedirectStandardError, [switch]$NoNewWindow)
                $given = @{ FilePath = $FilePath; PassThru = $true }
                if ($ArgumentList) { $given.ArgumentList = $ArgumentList }
                if ($RedirectStandardOutput) { $given.RedirectStandardOutput = $RedirectStandardOutput }
                if ($RedirectStandardError) { $given.RedirectStandardError = $RedirectStandardError }
                return Microsoft.PowerShell.Management\Start-Process @given
            }
            try {
                $output = & (Join-Path $kit 'verify.ps1') -Seconds 1 *>&1 | Out-String
                $code = $LASTEXITCODE
            } finally {
                $env:LOCALAPPDATA = $saved.LOCALAPPDATA
                $env:TEMP = $saved.TEMP
            }
            $facts = Join-Path $base 'temp/velmo-facts.json'
            $result = [pscustomobject]@{ Output = $output; Code = $code; FactsBytes = $null }
            if (Test-Path -LiteralPath $facts) { $result.FactsBytes = [System.IO.File]::ReadAllBytes($facts) }
            Remove-Item -LiteralPath $base -Recurse -Force -ErrorAction SilentlyContinue
            return $result
        }
    }
    It 'a clean run prints the table and the facts, and passes' {
        $run = Invoke-Kit 'clean'
        $run.Output | Should -Match 'All stages passed\.'
        $run.Code | Should -Be 0
        $run.Output | Should -Match 'end to end ms p50/p95\s+32\.0 / 32\.9 \(n=3\)'
        $run.Output | Should -Match 'monitor_scale\s+150% \(144 DPI, from Velmo\)'
        $run.Output | Should -Match 'camera_pictures\s+600 read, 598 time-coded, 0 placeholders'
        $run.Output | Should -Match 'camera_name\s+Velmo Windows Virtual Camera' -Because 'the name as Windows lists it'
        $run.FactsBytes | Should -Not -BeNullOrEmpty
        $run.FactsBytes[0] | Should -Be ([byte][char]'{') -Because 'no byte-order mark'
    }
    It '<scenario>: <line>' -ForEach @(
        @{ scenario = 'decoder_fails'; line = "FAILED: The decoder's configuration failed: no D3D11-aware H.264 decoder on this GPU" }
        @{ scenario = 'no_camera'; line = 'FAILED: velmo_camera_probe failed (no camera named Velmo (the virtual camera was not running))' }
        @{ scenario = 'sim_exits'; line = 'FAILED: velmo_phone_sim.exe ended: it ended on its own (exit code 0) before its work was done' }
        @{ scenario = 'receiver_aborts'; line = 'FAILED: velmo_preview.exe ended: it ended abnormally after starting (exit code 3' }
        @{ scenario = 'placeholders'; line = 'FAILED: the camera delivered only placeholders: its source never reached Velmo.' }
    ) {
        $run = Invoke-Kit $scenario
        $run.Output | Should -Match ([regex]::Escape($line))
        $run.Code | Should -Be 1
    }
    It 'a log set aside during the run is read from its start' {
        $run = Invoke-Kit 'rotated'
        $run.Output | Should -Match 'All stages passed\.'
    }
}
