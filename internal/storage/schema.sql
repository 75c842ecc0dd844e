-- Tables of the service's records. Safe to apply again: every statement
-- leaves an existing object as it is.

CREATE TABLE IF NOT EXISTS users (
    id            bigserial   PRIMARY KEY,
    username      text        NOT NULL UNIQUE,
    email         text        NOT NULL UNIQUE,
    -- Argon2id hash in the encoded form of crypto_pwhash_str; never the password.
    password_hash text        NOT NULL,
    created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS posts (
    id         bigserial   PRIMARY KEY,
    title      text        NOT NULL,
    content    text        NOT NULL,
    user_id    bigint      NOT NULL REFERENCES users (id),
    tags       text[]      NOT NULL DEFAULT '{}',
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS posts_user_id_idx ON posts (user_id);
