// Placeholder until the verification code screen lands.
export function OtpScreen() {
  return (
    <main data-testid="otp-screen" className="flex flex-1 items-center justify-center bg-page">
      <h1 className="text-2xl font-semibold">Check your e-mail</h1>
    </main>
  );
}
