// Listener lifetime for screens and hooks: while a screen is mounted its
// event registrations are kept; when it goes they are released, and a
// registration that completes after that is released at once, so its
// handler never runs. Command results started at mount are applied only
// while the scope is alive.
import { useEffect, type DependencyList } from "react";

import type { UnlistenFn } from "./ipc";

export class AliveScope {
  private alive = true;
  private held: UnlistenFn[] = [];

  get current(): boolean {
    return this.alive;
  }

  /** Keeps the registration's unlisten function, or calls it at once when the scope has ended. */
  hold(registration: Promise<UnlistenFn>): void {
    registration.then(
      (unlisten) => {
        if (this.alive) this.held.push(unlisten);
        else unlisten();
      },
      // A failed registration has nothing to release.
      () => undefined,
    );
  }

  /** Wraps a callback so that it runs only while the scope is alive. */
  guard<A extends unknown[]>(fn: (...args: A) => void): (...args: A) => void {
    return (...args: A) => {
      if (this.alive) fn(...args);
    };
  }

  /** Registers a cleanup that runs when the scope ends. */
  onEnd(fn: () => void): void {
    if (this.alive) this.held.push(fn);
    else fn();
  }

  end(): void {
    this.alive = false;
    const held = this.held;
    this.held = [];
    for (const release of held) release();
  }
}

/** Runs `setup` with a fresh scope on mount (and when deps change); the scope ends on unmount. */
export function useAlive(setup: (scope: AliveScope) => void, deps: DependencyList): void {
  useEffect(() => {
    const scope = new AliveScope();
    setup(scope);
    return () => scope.end();
    // The caller's deps decide when the scope is renewed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}

/** The text form of a failure: an exception's message, or the rejected value as text. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

const marked = new Set<string>();
/** Records a User Timing mark once per page, after the next animation frame. */
export function markAfterFrame(name: string): void {
  if (marked.has(name)) return;
  marked.add(name);
  requestAnimationFrame(() => performance.mark(name));
}

/**
 * Sends one command and reports the outcome as an error text: the refusal's
 * text, the failure's text when the call itself failed, or null on success.
 */
export async function commandError(send: () => Promise<{ status: "ok" } | { status: "error"; error: string }>): Promise<string | null> {
  try {
    const answer = await send();
    return answer.status === "error" ? answer.error : null;
  } catch (failure) {
    return errorText(failure);
  }
}
