// Placeholder until the e-mail sign-in screen lands.
export function LoginScreen() {
  return (
    <main data-testid="login-screen" className="flex flex-1 items-center justify-center bg-page">
      <h1 className="text-2xl font-semibold">Sign in</h1>
    </main>
  );
}
