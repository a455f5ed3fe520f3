// Secret Service (libsecret) backend of the credential store.
