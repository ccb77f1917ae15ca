# Homebrew formula for TideLoom, built from a release tarball (`make dist`), whose Cockpit is
# already built, so no Node is needed. Untested: see the README's Install section.
class TideLoom < Formula
  desc "Run and drive AI coding agents from a browser"
  homepage "https://tideloom.example"
  url "https://tideloom.example/releases/tide-loom-1.3.0.tar.gz"
  # The line of build/tide-loom-1.3.0.tar.gz.sha256 that `make dist` writes.
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license :cannot_represent

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "pkg-config" => :build
  depends_on "boost"
  depends_on "libvterm"
  depends_on "openssl@3"
  depends_on "re2"
  depends_on "sqlite"
  uses_from_macos "curl"

  def install
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja",
           "-DTL_BUILD_TESTS=OFF", "-DTL_BUILD_BENCH=OFF", *std_cmake_args
    system "cmake", "--build", "build", "--target", "tide-loom"
    bin.install "build/tide-loom"
    bash_completion.install "packaging/completions/tide-loom.bash" => "tide-loom"
    zsh_completion.install "packaging/completions/_tide-loom"
    man1.install "packaging/man/tide-loom.1"
  end

  service do
    run [opt_bin/"tide-loom", "daemon"]
    keep_alive crashed: true
    log_path var/"log/tide-loom.log"
    error_log_path var/"log/tide-loom.log"
  end

  test do
    assert_match version.to_s, shell_output("#{bin}/tide-loom version")
  end
end
