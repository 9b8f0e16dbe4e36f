import sys
from importlib.metadata import PackageNotFoundError, version


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--version":
        try:
            print(f"kem-sae version {version('kem-sae')}")
        except PackageNotFoundError:
            try:
                import kem_sae

                print(f"kem-sae version {getattr(kem_sae, '__version__', 'unknown')}")
            except Exception:
                print("kem-sae version unknown")
    else:
        print("Welcome to kem-sae!")
        print("This is the Small Area Estimation package.")
        print("Use `python -m kem_sae --version` for version info.")
    return None


if __name__ == "__main__":
    main()
