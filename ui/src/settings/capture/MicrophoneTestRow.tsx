// The two-second microphone test with its live meter: the level is polled
// every 50 ms while the test runs, never awaited before the next poll.
import { useEffect, useRef, useState } from "react";

import { errorText, useAlive, type AliveScope } from "../../alive";
import { commands, type MicrophoneTest } from "../../bindings";
import { settingDescriptors } from "../../labels";
import { InfoTip, StatusBadge } from "../../shell/components";
import { microphoneTestSummary } from "./keys";

export function MicrophoneTestRow() {
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<MicrophoneTest | string | null>(null);
  const [level, setLevel] = useState(0);
  const scope = useRef<AliveScope | null>(null);
  useAlive((s) => {
    scope.current = s;
  }, []);

  useEffect(() => {
    if (!testing) return;
    let current = true;
    const timer = setInterval(() => {
      commands.getAudioLevel().then(
        (value) => {
          if (current) setLevel(value);
        },
        () => undefined, // a failed poll keeps the last level
      );
    }, 50);
    return () => {
      current = false;
      clearInterval(timer);
      setLevel(0);
    };
  }, [testing]);

  const run = async () => {
    setTesting(true);
    setResult(null);
    let outcome: MicrophoneTest | string;
    try {
      const answer = await commands.testMicrophone();
      outcome = answer.status === "ok" ? answer.data : answer.error;
    } catch (failure) {
      outcome = errorText(failure);
    }
    if (scope.current && !scope.current.current) return;
    setResult(outcome);
    setTesting(false);
  };

  const percent = (value: number) => Math.min(100, Math.round(value * 100));
  const meter = testing ? percent(level) : result !== null && typeof result === "object" ? percent(result.peak) : 0;
  const descriptor = settingDescriptors.microphone_test;

  return (
    <div className="row">
      <div className="row-main">
        <div className="row-title-line">
          <label className="row-title" htmlFor="setting-microphone_test">
            {descriptor.label}
          </label>
          <InfoTip text={descriptor.description} />
        </div>
        <div className="mic-test-result" role="status" aria-live="polite" style={{ marginTop: 8 }}>
          {typeof result === "string" ? (
            <StatusBadge kind="error">{result}</StatusBadge>
          ) : result ? (
            <StatusBadge kind={result.sound_heard ? "ok" : "error"}>{microphoneTestSummary(result)}</StatusBadge>
          ) : null}
        </div>
      </div>
      <div className="row-control mic-test">
        <div className="meter" role="meter" aria-label="Уровень сигнала" aria-valuemin={0} aria-valuemax={100} aria-valuenow={meter}>
          <div className="meter-fill" style={{ width: `${meter}%` }} />
        </div>
        <button type="button" className="btn-primary" id="setting-microphone_test" disabled={testing} onClick={() => void run()}>
          {testing ? "Говорите…" : "Проверить"}
        </button>
      </div>
    </div>
  );
}
